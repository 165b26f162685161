#include "core/instance.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "log_capture.h"
#include "test_support.h"
#include "utils/text.h"

using namespace varnel;
using varnel::testing::file_tree;
using varnel::testing::LogCapture;
using varnel::testing::read_file;
using varnel::testing::TempDir;
using varnel::testing::write_file;

namespace fs = std::filesystem;

namespace {


constexpr std::string_view kOptions =
    "version:3955\r\n"
    "autoJump:false\r\n"
    "resourcePacks:[\"vanilla\",\"file/Old Pack.zip\"]\r\n"
    "incompatibleResourcePacks:[]\r\n"
    "lang:en_us\r\n"
    "key_key.jump:key.keyboard.space\r\n";

}  // namespace

TEST(InstanceOptions, EditingResourcePacksAndLanguage) {
  struct Case {
    std::string_view original;
    bool chinese;
    std::string_view expected;
  };
  const std::string eol(text::kLineEnding);
  const std::string missing = "resourcePacks:[\"vanilla\",\"file/Varnel zh_cn.zip\"]" + eol;
  const std::string missing_lang = missing + "lang:zh_cn" + eol;
  const Case cases[] = {
      // Added as the last entry; CR LF and every other line kept.
      {kOptions, false,
       "version:3955\r\nautoJump:false\r\nresourcePacks:[\"vanilla\",\"file/Old Pack.zip\",\"file/Varnel zh_cn.zip\"]\r\n"
       "incompatibleResourcePacks:[]\r\nlang:en_us\r\nkey_key.jump:key.keyboard.space\r\n"},
      {kOptions, true,
       "version:3955\r\nautoJump:false\r\nresourcePacks:[\"vanilla\",\"file/Old Pack.zip\",\"file/Varnel zh_cn.zip\"]\r\n"
       "incompatibleResourcePacks:[]\r\nlang:zh_cn\r\nkey_key.jump:key.keyboard.space\r\n"},
      // Listed elsewhere: moved to the end, once.
      {"resourcePacks:[\"file/Varnel zh_cn.zip\",\"vanilla\",\"file/Varnel zh_cn.zip\",\"fabric\"]\nlang:en_us\n", false,
       "resourcePacks:[\"vanilla\",\"fabric\",\"file/Varnel zh_cn.zip\"]\nlang:en_us\n"},
      // Last already: the line keeps its bytes, spaces and all.
      {"resourcePacks:[\"vanilla\", \"file/Varnel zh_cn.zip\"]\n", false,
       "resourcePacks:[\"vanilla\", \"file/Varnel zh_cn.zip\"]\n"},
      {"resourcePacks:[]\n", false, "resourcePacks:[\"file/Varnel zh_cn.zip\"]\n"},
      // Lines that are missing are added at the end, in the file's line breaks.
      {"version:3955\r\nautoJump:false", true,
       "version:3955\r\nautoJump:false\r\nresourcePacks:[\"vanilla\",\"file/Varnel zh_cn.zip\"]\r\nlang:zh_cn\r\n"},
      {"", false, missing},
      {"", true, missing_lang},
      // A value the game could not read either is replaced.
      {"resourcePacks:[\"vanilla\",\nlang:en_us\n", false,
       "resourcePacks:[\"vanilla\",\"file/Varnel zh_cn.zip\"]\nlang:en_us\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.original);
    const std::string once = instance::edit_options_text(c.original, "Varnel zh_cn.zip", c.chinese);
    EXPECT_EQ(once, c.expected);
    // A second run leaves the file as the first left it.
    EXPECT_EQ(instance::edit_options_text(once, "Varnel zh_cn.zip", c.chinese), once);
  }
}

// Writes in two runs, then restore: every file byte for byte as before,
// files and folders Varnel added gone, .varnel/ gone.
TEST(InstanceChanges, RestoreGivesBackTheOriginalTree) {
  TempDir dir;
  write_file(dir / "options.txt", kOptions);
  write_file(dir / "config/ftbquests/quests/chapters/a.snbt", "{\n\ttitle: \"A\"\n}\n");
  write_file(dir / "mods/example.jar", std::string("PK\x03\x04 binary \0 bytes", 19));
  fs::create_directories(dir / "resourcepacks");
  const auto before = file_tree(dir.path());

  for (int run = 0; run < 2; ++run) {
    instance::InstanceChanges changes(dir.path());
    ASSERT_TRUE(instance::install_in_options(changes, "Varnel.zip", run == 1));
    const std::string zip = "zip of run " + std::to_string(run);
    ASSERT_TRUE(changes.write_file("resourcepacks/Varnel.zip", zip));
    ASSERT_TRUE(changes.write_file("config/ftbquests/quests/chapters/a.snbt", "{\n\ttitle: \"甲" + zip + "\"\n}\n"));
    ASSERT_TRUE(changes.write_file("config/ftbquests/quests/lang/zh_cn/chapters/a.snbt", "{ }\n"));
  }
  // The first originals were kept, not the first run's output.
  EXPECT_EQ(read_file(dir / ".varnel/backup/options.txt"), kOptions);
  EXPECT_EQ(read_file(dir / ".varnel/backup/config/ftbquests/quests/chapters/a.snbt"), "{\n\ttitle: \"A\"\n}\n");
  EXPECT_FALSE(fs::exists(dir / ".varnel/backup/resourcepacks/Varnel.zip"));
  const std::string options = read_file(dir / "options.txt");
  EXPECT_EQ(options.find("file/Varnel.zip"), options.rfind("file/Varnel.zip"));
  EXPECT_NE(options.find("lang:zh_cn\r\n"), std::string::npos);
  {
    const instance::InstanceChanges changes(dir.path());
    EXPECT_EQ(changes.written_files(),
              (std::vector<std::string>{"options.txt", "resourcepacks/Varnel.zip", "config/ftbquests/quests/chapters/a.snbt",
                                        "config/ftbquests/quests/lang/zh_cn/chapters/a.snbt"}));
  }

  LogCapture log;
  const instance::RestoreReport report = instance::restore(dir.path());
  EXPECT_TRUE(report.conflicts.empty());
  EXPECT_TRUE(report.failed.empty());
  EXPECT_EQ(report.restored.size(), 2u);
  EXPECT_EQ(report.removed.size(), 2u);
  EXPECT_EQ(file_tree(dir.path()), before);
  EXPECT_TRUE(log.messages("WARNING").empty());

  // Nothing left to restore.
  EXPECT_TRUE(instance::restore(dir.path()).nothing_to_restore);
}

TEST(InstanceChanges, AFileChangedSinceIsKeptAsAConflict) {
  TempDir dir;
  write_file(dir / "options.txt", "lang:en_us\n");
  const auto before = file_tree(dir.path());
  {
    instance::InstanceChanges changes(dir.path());
    ASSERT_TRUE(changes.write_file("options.txt", "lang:zh_cn\n"));
    ASSERT_TRUE(changes.write_file("kubejs/assets/x/lang/zh_cn.json", "{}"));
    ASSERT_TRUE(changes.write_file("notes.txt", "varnel"));
  }
  write_file(dir / "options.txt", "lang:zh_cn\nfov:0.5\n");  // the game rewrote it
  write_file(dir / "kubejs/assets/x/lang/zh_cn.json", "{\"edited\": 1}");
  fs::remove(dir / "notes.txt");  // the user deleted a file Varnel added

  LogCapture log;
  const instance::RestoreReport report = instance::restore(dir.path());
  EXPECT_EQ(report.conflicts,
            (std::vector<std::string>{"kubejs/assets/x/lang/zh_cn.json.varnel-conflict", "options.txt.varnel-conflict"}));
  EXPECT_EQ(log.messages("WARNING").size(), 2u);
  auto expected = before;
  expected["options.txt.varnel-conflict"] = "lang:zh_cn\nfov:0.5\n";
  // The folders Varnel made stay where they now hold the user's copy.
  expected["kubejs"] = expected["kubejs/assets"] = expected["kubejs/assets/x"] = expected["kubejs/assets/x/lang"] = "<dir>";
  expected["kubejs/assets/x/lang/zh_cn.json.varnel-conflict"] = "{\"edited\": 1}";
  EXPECT_EQ(file_tree(dir.path()), expected);
}

// After a crash between recording a file and writing it, the file still
// holds its original: restore knows it, and no conflict copy is made.
TEST(InstanceChanges, ARecordedFileThatStillHoldsItsOriginalIsNoConflict) {
  TempDir dir;
  write_file(dir / "options.txt", "lang:en_us\n");
  {
    instance::InstanceChanges changes(dir.path());
    ASSERT_TRUE(changes.write_file("options.txt", "lang:zh_cn\n"));
  }
  write_file(dir / "options.txt", "lang:en_us\n");
  LogCapture log;
  const auto report = instance::restore(dir.path());
  EXPECT_TRUE(report.conflicts.empty());
  EXPECT_EQ(read_file(dir / "options.txt"), "lang:en_us\n");
  EXPECT_FALSE(fs::exists(dir / ".varnel"));
}

TEST(InstanceChanges, ReadOriginalGivesWhatTheInstanceHadBeforeVarnel) {
  TempDir dir;
  write_file(dir / "a.snbt", "english");
  instance::InstanceChanges changes(dir.path());
  EXPECT_EQ(changes.read_original("a.snbt"), "english");
  ASSERT_TRUE(changes.write_file("a.snbt", "中文"));
  ASSERT_TRUE(changes.write_file("new.snbt", "added"));
  EXPECT_EQ(changes.read_original("a.snbt"), "english");
  EXPECT_EQ(changes.read_current("a.snbt"), "中文");
  EXPECT_EQ(changes.read_original("new.snbt"), std::nullopt);
  EXPECT_EQ(changes.read_original("missing.snbt"), std::nullopt);
  // Changed by the user (or a pack update) since: the new file counts.
  write_file(dir / "a.snbt", "updated english");
  EXPECT_EQ(changes.read_original("a.snbt"), "updated english");
  // Writing the bytes a file holds already changes nothing.
  TempDir other;
  write_file(other / "same.txt", "x");
  instance::InstanceChanges quiet(other.path());
  ASSERT_TRUE(quiet.write_file("same.txt", "x"));
  EXPECT_FALSE(quiet.has_changes());
  EXPECT_FALSE(fs::exists(other / ".varnel"));
}

TEST(InstanceChanges, PathsOutsideTheInstanceAreRefused) {
#ifdef _WIN32
  GTEST_SKIP() << "symbolic links need a privilege on Windows, and Wine cannot make links to folders";
#endif
  TempDir outside;
  write_file(outside / "victim.txt", "keep me");
  TempDir dir;
  fs::create_directories(dir / "config");
  fs::create_directory_symlink(outside.path(), dir / "config/linked_out");
  fs::create_symlink(outside / "victim.txt", dir / "options.txt");
  fs::create_directory_symlink(dir / "config", dir / "config_alias");  // stays inside
  fs::create_symlink(dir / "nowhere", dir / "dangling.txt");

  instance::InstanceChanges changes(dir.path());
  LogCapture log;
  for (const char* refused : {"../escape.txt", "config/../../escape.txt", "/tmp/abs.txt", ".varnel/manifest.json",
                              "config/linked_out/victim.txt", "config/linked_out/new.txt", "options.txt", "dangling.txt",
                              ""}) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(changes.write_file(refused, "pwned"));
    EXPECT_EQ(changes.read_original(refused), std::nullopt);
  }
  EXPECT_EQ(log.messages("WARNING").size(), 18u);
  EXPECT_EQ(read_file(outside / "victim.txt"), "keep me");
  EXPECT_FALSE(fs::exists(outside / "new.txt"));
  EXPECT_FALSE(changes.has_changes());

  // A link that stays inside is followed; the record names the real file.
  ASSERT_TRUE(changes.write_file("config_alias/inner.txt", "inside"));
  EXPECT_EQ(read_file(dir / "config/inner.txt"), "inside");
  EXPECT_EQ(changes.written_files(), std::vector<std::string>{"config/inner.txt"});
  EXPECT_TRUE(fs::is_symlink(dir / "config_alias"));
}

TEST(InstanceChanges, GameRunningIsJudgedByTheLatestLog) {
  TempDir dir;
  EXPECT_FALSE(instance::game_probably_running(dir.path()));
  write_file(dir / "logs/latest.log", "[main/INFO]: Loading");
  EXPECT_TRUE(instance::game_probably_running(dir.path()));
  fs::last_write_time(dir / "logs/latest.log", fs::file_time_type::clock::now() - std::chrono::minutes(5));
  EXPECT_FALSE(instance::game_probably_running(dir.path()));

  // Installing while the game runs warns that the game may undo it.
  write_file(dir / "logs/latest.log", "[main/INFO]: Running");
  instance::InstanceChanges changes(dir.path());
  LogCapture log;
  ASSERT_TRUE(instance::install_in_options(changes, "p.zip", false));
  ASSERT_EQ(log.messages("WARNING").size(), 1u);
  EXPECT_NE(log.messages("WARNING")[0].find("options.txt"), std::string::npos);
}

