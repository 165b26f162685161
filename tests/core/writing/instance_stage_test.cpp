/*
 * Runs InstanceStage against throwaway instance folders and checks the bytes it leaves on disk,
 * what it reports and what it logs. A stage is built from options naming the instance folder, may
 * first handle quest files through quest_run, and then install_pack zips the listed output files
 * into resourcepacks and enters that zip in options.txt. Tests that install more than once build a
 * new stage each time over the same folder, so whatever the later stage knows of the earlier one
 * comes from disk. instance::restore then undoes the work without needing a stage.
 */
#include "core/writing/instance_stage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/content/quests/quests_source.h"
#include "core/reading/zip_reader.h"
#include "log_capture.h"
#include "quest_run.h"
#include "test_support.h"
#include "utils/file_utils.h"
#include "utils/text.h"

using namespace varnel;
using varnel::testing::file_tree;
using varnel::testing::Answers;
using varnel::testing::LogCapture;
using varnel::testing::quest_run;
using varnel::testing::read_file;
using varnel::testing::TempDir;
using varnel::testing::write_file;

namespace fs = std::filesystem;

namespace {

const std::string kQ = "config/ftbquests/quests/";

// Both switches default to off, so a test that leaves out lang also checks that the lang line in
// options.txt stays as it was.
InstanceOptions options_for(const fs::path& dir, bool install = false, bool lang = false) {
  InstanceOptions o;
  o.dir = dir;
  o.install_pack = install;
  o.set_game_language = lang;
  return o;
}

// Only the path of the zh_cn.snbt made from this text is checked, not its content.
constexpr std::string_view kEnUs =
    "{\n"
    "\tchapter.0A.title: \"Getting Started\"\n"
    "\tquest.01.quest_desc: [\n"
    "\t\t\"Collect &6wood&r.\"\n"
    "\t\t\"{@pagebreak}\"\n"
    "\t]\n"
    "\tquest.01.title: \"Wood\"\n"
    "\tquest.02.title: \"{@pagebreak}\"\n"
    "\tquest.03.title: \"Stone\"\n"
    "}\n";

}  // namespace

// Installing twice: one zip holding the pack's files, one options.txt entry,
// and a restore afterwards gives back the instance as it was, byte for byte.
TEST(InstanceStage, InstallTwiceThenRestoreGivesTheOriginalTree) {
  TempDir dir;
  TempDir out_root;
  const fs::path out = out_root.path() / path_from_text("Varnel 汉化");
  write_file(out / "assets/create/lang/zh_cn.json", "{\n    \"a\": \"甲\"\n}");
  write_file(out / "pack.mcmeta", "{\"pack\": {}}");
  write_file(out / "varnel-report.html", "<html/>");  // not a file of the pack
  write_file(dir / (kQ + "lang/en_us.snbt"), kEnUs);
  write_file(dir / "resourcepacks/Other.zip", "other pack");
  // Paths are relative to the output folder. The report is left out of this list, which is why the
  // zip must hold two entries and not three.
  const std::vector<std::string> files = {"assets/create/lang/zh_cn.json", "pack.mcmeta"};
  // The snapshot has to come after the last fixture is written and before the first run, since the
  // restore is compared with it. The output folder lies in another temporary folder and so is not
  // part of it.
  const auto before = file_tree(dir.path());  // no options.txt: the game has not run yet

  std::string first_zip;
  for (int run = 0; run < 2; ++run) {
    LogCapture logs;
    InstanceStage stage(options_for(dir.path(), true, true));
    quest_run(stage, false, Answers::bracketed);
    stage.install_pack(out, files);
    EXPECT_EQ(stage.installed_pack(), "resourcepacks/Varnel 汉化.zip");
    // The order follows the calls: the quest file from quest_run, then the zip, then options.txt.
    // The second run must list the same three paths although its zip has the same bytes as before.
    EXPECT_EQ(stage.written(), (std::vector<std::string>{kQ + "lang/zh_cn.snbt", "resourcepacks/Varnel 汉化.zip",
                                                          "options.txt"}));
    const std::string zip = read_file(dir.path() / path_from_text("resourcepacks/Varnel 汉化.zip"));
    // On run 0 the comparison below is trivially true; it only tests something on run 1.
    if (run == 0) first_zip = zip;
    EXPECT_EQ(zip, first_zip);  // the same files give the same bytes
    stage.log_summary();
    const auto info = logs.messages("INFO");
    // This must stop the test: with fewer than two messages, the size() - 2 index below would wrap
    // around.
    ASSERT_GE(info.size(), 2u);
    EXPECT_EQ(info.back(), "原文件已备份到 " + path_text(dir / ".varnel") + "。撤销这些更改: varnel-cli --instance \"" +
                               path_text(dir.path()) + "\" --restore，或窗口中的“还原实例”按钮。");
    EXPECT_EQ(info[info.size() - 2], "已写入实例文件: options.txt");
  }
  // Created with just the resourcePacks line (and the language asked for).
  const std::string eol(text::kLineEnding);
  // Two installs must still leave one entry for the pack, not two.
  EXPECT_EQ(read_file(dir / "options.txt"),
            "resourcePacks:[\"vanilla\",\"file/Varnel 汉化.zip\"]" + eol + "lang:zh_cn" + eol);

  {
    // Closed before the restore: Windows deletes an open file only once it is closed.
    ZipReader zip(dir.path() / path_from_text("resourcepacks/Varnel 汉化.zip"));
    ASSERT_EQ(zip.entries().size(), 2u);
    EXPECT_EQ(zip.entries()[0].name, "assets/create/lang/zh_cn.json");
    EXPECT_EQ(zip.read(0).view(), "{\n    \"a\": \"甲\"\n}");
    EXPECT_EQ(zip.entries()[1].name, "pack.mcmeta");
  }

  const instance::RestoreReport r = instance::restore(dir.path());
  EXPECT_TRUE(r.failed.empty());
  EXPECT_EQ(file_tree(dir.path()), before);
}

TEST(InstanceStage, InstallWarnsWhenTheGameSeemsToBeRunning) {
  TempDir dir, out;
  write_file(out / "pack.mcmeta", "{}");
  write_file(dir / "options.txt", "lang:en_us\nresourcePacks:[\"vanilla\"]\n");
  write_file(dir / "logs/latest.log", "[main/INFO]: Loading");  // written just now
  LogCapture logs;
  InstanceStage stage(options_for(dir.path(), true));
  stage.install_pack(out.path(), {"pack.mcmeta"});
  ASSERT_EQ(logs.messages("WARNING").size(), 1u);
  EXPECT_NE(logs.messages("WARNING")[0].find("游戏似乎正在运行"), std::string::npos);
  // The pack is named after the last part of the output path, here the temporary folder's own
  // name, so the expected entry is built from it.
  const std::string name = out.path().filename().string();
  EXPECT_EQ(read_file(dir / "options.txt"), "lang:en_us\nresourcePacks:[\"vanilla\",\"file/" + name + ".zip\"]\n");
}

// A trailing slash or "/." must not hide the folder's name: "/games/packs/ATM9/." still gives
// "ATM9.zip". The root has no name to take, so a fixed one is used.
TEST(InstanceStage, PackZipNameIsTheOutputFoldersName) {
  const struct {
    std::string output;
    std::string name;
  } cases[] = {
      {"/games/packs/ATM9 汉化", "ATM9 汉化.zip"},
      {"/games/packs/ATM9/", "ATM9.zip"},
      {"/games/packs/ATM9/.", "ATM9.zip"},
      {"/", "Varnel-zh_cn.zip"},
  };
  for (const auto& c : cases) EXPECT_EQ(pack_zip_name(path_from_text(c.output)), c.name) << c.output;
}

TEST(InstanceStage, AMissingInstanceFolderIsAnError) {
  TempDir dir;
  // The constructor itself throws, before any install is asked for.
  EXPECT_THROW(InstanceStage(options_for(dir / "nope")), instance::InstanceError);
}


TEST(InstanceStage, InstallNeverReplacesAPlayersPackAndFollowsARenamedOutput) {
  TempDir dir, out_root;
  write_file(dir / "options.txt", "resourcePacks:[\"vanilla\",\"file/Mine.zip\"]\n");
  write_file(dir / "resourcepacks/Mine.zip", "the player's own pack");
  for (const char* name : {"Mine", "First", "Second"}) write_file(out_root / (std::string(name) + "/pack.mcmeta"), "{}");

  {
    InstanceStage stage(options_for(dir.path(), true));
    // The output folder "Mine" would become Mine.zip, which the player already has and no earlier
    // run installed, so the install is refused.
    EXPECT_THROW(stage.install_pack(out_root / "Mine", {"pack.mcmeta"}), instance::InstanceError);
  }
  EXPECT_EQ(read_file(dir / "resourcepacks/Mine.zip"), "the player's own pack");
  {
    InstanceStage stage(options_for(dir.path(), true));
    stage.install_pack(out_root / "First", {"pack.mcmeta"});
  }
  InstanceStage stage(options_for(dir.path(), true));
  stage.install_pack(out_root / "Second", {"pack.mcmeta"});
  // First.zip's entry gives way to Second.zip's, while the player's Mine.zip keeps its place and
  // is listed once, even after the refused install.
  EXPECT_EQ(read_file(dir / "options.txt"), "resourcePacks:[\"vanilla\",\"file/Mine.zip\",\"file/Second.zip\"]\n");
  EXPECT_FALSE(fs::exists(dir / "resourcepacks/First.zip"));
  EXPECT_TRUE(fs::exists(dir / "resourcepacks/Second.zip"));
}
