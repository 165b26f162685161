#include "core/writing/instance_stage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/reading/zip_reader.h"
#include "log_capture.h"
#include "test_support.h"
#include "utils/file_utils.h"
#include "utils/text.h"

using namespace varnel;
using varnel::testing::file_tree;
using varnel::testing::LogCapture;
using varnel::testing::read_file;
using varnel::testing::TempDir;
using varnel::testing::write_file;

namespace fs = std::filesystem;

namespace {

const std::string kQ = "config/ftbquests/quests/";

// A path below the instance as the log shows it: the platform's separators.
std::string shown(std::string_view relative) { return path_text(path_from_text(relative).make_preferred()); }


// The translator's answer for every unit: the text in brackets, as from the AI.
QuestTexts bracketed(const std::vector<quests::TextUnit>& units) {
  QuestTexts t;
  for (const auto& u : units) {
    t.texts.push_back("【" + u.english + "】");
    t.outcomes.push_back(AiOutcome::translated);
  }
  return t;
}

// Every unit stays English, as the run hands them over today.
QuestTexts english(const std::vector<quests::TextUnit>& units) {
  QuestTexts t;
  for (const auto& u : units) t.texts.push_back(u.english);
  t.outcomes.assign(units.size(), AiOutcome::no_key);
  return t;
}

InstanceOptions options_for(const fs::path& dir, bool rewrite = false, bool install = false, bool lang = false) {
  InstanceOptions o;
  o.dir = dir;
  o.rewrite_inline_quests = rewrite;
  o.install_pack = install;
  o.set_game_language = lang;
  return o;
}

// One run's quest work: read through the originals, translate, write.
QuestCoverage quest_run(const InstanceOptions& options, QuestTexts (*translate)(const std::vector<quests::TextUnit>&),
                        std::vector<std::string>* written = nullptr) {
  InstanceStage stage(options);
  QuestCoverage coverage;
  stage.read_quests(coverage);
  stage.write_quests(translate(stage.quest_units()), coverage);
  if (written) *written = stage.written();
  return coverage;
}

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

constexpr std::string_view kAuthorZh =
    "{\n"
    "\tquest.03.title: \"石头（作者）\"\n"
    "}\n";

constexpr std::string_view kChapter =
    "{\n"
    "\tid: \"0A\"\n"
    "\ttitle: \"Getting Started\"\n"
    "\tquests: [\n"
    "\t\t{\n"
    "\t\t\tdescription: [\"Collect wood.\"]\n"
    "\t\t\tid: \"01\"\n"
    "\t\t\ttitle: \"Wood\"\n"
    "\t\t\tx: 1.5d\n"
    "\t\t}\n"
    "\t]\n"
    "}\n";

}  // namespace

// The newer layout: zh_cn.snbt beside en_us.snbt holds every English key;
// the pack author's own key keeps the author's text and is not sent.
TEST(InstanceStage, LanguageFilesAreWrittenBesideTheEnglishKeepingTheAuthorsKeys) {
  TempDir dir;
  write_file(dir / (kQ + "lang/en_us.snbt"), kEnUs);
  write_file(dir / (kQ + "lang/zh_cn.snbt"), kAuthorZh);

  std::vector<std::string> written;
  const QuestCoverage c = quest_run(options_for(dir.path()), bracketed, &written);
  EXPECT_EQ(c.layout, "lang_files");
  EXPECT_EQ(c.fields, 5u);
  EXPECT_EQ(c.from_author, 1u);
  EXPECT_EQ(c.from_ai, 3u);
  EXPECT_EQ(c.english, 1u);  // quest.02.title: a command, nothing to translate
  EXPECT_EQ(c.left_alone, 0u);
  EXPECT_EQ(written, (std::vector<std::string>{kQ + "lang/zh_cn.snbt"}));

  const std::string zh = read_file(dir / (kQ + "lang/zh_cn.snbt"));
  EXPECT_EQ(zh,
            "{\n"
            "\tchapter.0A.title: \"【Getting Started】\"\n"
            "\tquest.01.quest_desc: [\n"
            "\t\t\"【Collect &6wood&r.】\"\n"
            "\t\t\"{@pagebreak}\"\n"
            "\t]\n"
            "\tquest.01.title: \"【Wood】\"\n"
            "\tquest.02.title: \"{@pagebreak}\"\n"
            "\tquest.03.title: \"石头（作者）\"\n"
            "}\n");
  // The author's file is backed up before it is replaced.
  EXPECT_EQ(read_file(dir / ".varnel/backup" / (kQ + "lang/zh_cn.snbt")), kAuthorZh);

  // A later run reads the author's original, not its own output: the same
  // keys are the author's and the same file comes out.
  const QuestCoverage again = quest_run(options_for(dir.path()), bracketed);
  EXPECT_EQ(again.from_author, 1u);
  EXPECT_EQ(read_file(dir / (kQ + "lang/zh_cn.snbt")), zh);

  // Texts that stay English: every English key is there all the same.
  const QuestCoverage plain = quest_run(options_for(dir.path()), english);
  EXPECT_EQ(plain.from_ai, 0u);
  EXPECT_EQ(plain.english, 4u);
  const std::string english_zh = read_file(dir / (kQ + "lang/zh_cn.snbt"));
  EXPECT_NE(english_zh.find("\tquest.01.title: \"Wood\"\n"), std::string::npos) << english_zh;
  EXPECT_NE(english_zh.find("\tquest.03.title: \"石头（作者）\"\n"), std::string::npos) << english_zh;
}

// The older inline layout: the quest files are rewritten only when asked;
// a second run translates from the originals and writes the same files.
TEST(InstanceStage, InlineQuestsAreLeftAloneUnlessRewritingIsOn) {
  TempDir dir;
  write_file(dir / (kQ + "chapters/start.snbt"), kChapter);
  write_file(dir / (kQ + "chapters/broken.snbt"), "{\n\ttitle: \"Broken\"\n\tquests: [\n");
  const auto before = file_tree(dir.path());

  {
    LogCapture logs;
    InstanceStage stage(options_for(dir.path()));
    QuestCoverage c;
    stage.read_quests(c);
    EXPECT_TRUE(stage.quest_units().empty());
    stage.write_quests(english(stage.quest_units()), c);
    EXPECT_EQ(c.layout, "inline");
    EXPECT_EQ(c.fields, 3u);
    EXPECT_EQ(c.left_alone, 3u);
    EXPECT_EQ(c.unreadable, (std::vector<std::string>{kQ + "chapters/broken.snbt"}));
    EXPECT_TRUE(stage.written().empty());
    EXPECT_EQ(file_tree(dir.path()), before);
    // The file that does not parse: ERROR with its line and column.
    ASSERT_EQ(logs.messages("ERROR").size(), 1u);
    EXPECT_NE(logs.messages("ERROR")[0].find(shown(kQ + "chapters/broken.snbt") + "（第 4 行第 1 列）"),
              std::string::npos)
        << logs.messages("ERROR")[0];
  }

  std::vector<std::string> written;
  const QuestCoverage c = quest_run(options_for(dir.path(), true), bracketed, &written);
  EXPECT_EQ(c.left_alone, 0u);
  EXPECT_EQ(c.from_ai, 3u);
  EXPECT_EQ(written, (std::vector<std::string>{kQ + "chapters/start.snbt"}));
  const std::string once = read_file(dir / (kQ + "chapters/start.snbt"));
  EXPECT_NE(once.find("\ttitle: \"【Getting Started】\"\n"), std::string::npos) << once;
  EXPECT_NE(once.find("\t\t\tx: 1.5d\n"), std::string::npos) << once;
  EXPECT_EQ(read_file(dir / (kQ + "chapters/broken.snbt")), before.at(kQ + "chapters/broken.snbt"));

  quest_run(options_for(dir.path(), true), bracketed);
  EXPECT_EQ(read_file(dir / (kQ + "chapters/start.snbt")), once);

  // Texts that all stay English change nothing: the file keeps its Chinese.
  quest_run(options_for(dir.path(), true), english);
  EXPECT_EQ(read_file(dir / (kQ + "chapters/start.snbt")), once);
}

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
  const std::vector<std::string> files = {"assets/create/lang/zh_cn.json", "pack.mcmeta"};
  const auto before = file_tree(dir.path());  // no options.txt: the game has not run yet

  std::string first_zip;
  for (int run = 0; run < 2; ++run) {
    LogCapture logs;
    InstanceStage stage(options_for(dir.path(), false, true, true));
    QuestCoverage c;
    stage.read_quests(c);
    stage.write_quests(bracketed(stage.quest_units()), c);
    stage.install_pack(out, files);
    EXPECT_EQ(stage.installed_pack(), "resourcepacks/Varnel 汉化.zip");
    EXPECT_EQ(stage.written(), (std::vector<std::string>{kQ + "lang/zh_cn.snbt", "resourcepacks/Varnel 汉化.zip",
                                                          "options.txt"}));
    const std::string zip = read_file(dir.path() / path_from_text("resourcepacks/Varnel 汉化.zip"));
    if (run == 0) first_zip = zip;
    EXPECT_EQ(zip, first_zip);  // the same files give the same bytes
    stage.log_summary();
    const auto info = logs.messages("INFO");
    ASSERT_GE(info.size(), 2u);
    EXPECT_EQ(info.back(), "原文件已备份到 " + path_text(dir / ".varnel") + "。撤销这些更改: varnel-cli --instance \"" +
                               path_text(dir.path()) + "\" --restore，或窗口中的“还原实例”按钮。");
    EXPECT_EQ(info[info.size() - 2], "已写入实例文件: options.txt");
  }
  // Created with just the resourcePacks line (and the language asked for).
  const std::string eol(text::kLineEnding);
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
  InstanceStage stage(options_for(dir.path(), false, true));
  stage.install_pack(out.path(), {"pack.mcmeta"});
  ASSERT_EQ(logs.messages("WARNING").size(), 1u);
  EXPECT_NE(logs.messages("WARNING")[0].find("游戏似乎正在运行"), std::string::npos);
  const std::string name = out.path().filename().string();
  EXPECT_EQ(read_file(dir / "options.txt"), "lang:en_us\nresourcePacks:[\"vanilla\",\"file/" + name + ".zip\"]\n");
}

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
  EXPECT_THROW(InstanceStage(options_for(dir / "nope")), instance::InstanceError);
}

// A player's fix of one line of Varnel's zh_cn.snbt makes that key the
// author's, and only that key: the others follow a changed English, and
// texts left English by a failed run are tried again.
TEST(InstanceStage, OneEditedLineIsTheOnlyAuthorsKey) {
  TempDir dir;
  write_file(dir / (kQ + "lang/en_us.snbt"), kEnUs);
  ASSERT_EQ(quest_run(options_for(dir.path()), english).from_author, 0u);  // the AI failed: all English
  EXPECT_EQ(quest_run(options_for(dir.path()), bracketed).from_ai, 4u);    // tried again
  std::string zh = read_file(dir / (kQ + "lang/zh_cn.snbt"));
  zh.replace(zh.find("【Wood】"), std::string("【Wood】").size(), "木头（玩家改）");
  write_file(dir / (kQ + "lang/zh_cn.snbt"), zh);
  std::string en(kEnUs);
  en.replace(en.find("Getting Started"), 15, "Getting Going");
  write_file(dir / (kQ + "lang/en_us.snbt"), en);

  const QuestCoverage c = quest_run(options_for(dir.path()), bracketed);
  EXPECT_EQ(c.from_author, 1u);
  EXPECT_EQ(c.from_ai, 3u);  // chapter title, description, Stone
  const std::string after = read_file(dir / (kQ + "lang/zh_cn.snbt"));
  EXPECT_NE(after.find("\tquest.01.title: \"木头（玩家改）\"\n"), std::string::npos) << after;
  EXPECT_NE(after.find("\tchapter.0A.title: \"【Getting Going】\"\n"), std::string::npos) << after;
  // A restore gives back the player's edited file, the newest Varnel did not write.
  EXPECT_TRUE(instance::restore(dir.path()).failed.empty());
  EXPECT_EQ(read_file(dir / (kQ + "lang/zh_cn.snbt")), zh);
}

TEST(InstanceStage, InstallNeverReplacesAPlayersPackAndFollowsARenamedOutput) {
  TempDir dir, out_root;
  write_file(dir / "options.txt", "resourcePacks:[\"vanilla\",\"file/Mine.zip\"]\n");
  write_file(dir / "resourcepacks/Mine.zip", "the player's own pack");
  for (const char* name : {"Mine", "First", "Second"}) write_file(out_root / (std::string(name) + "/pack.mcmeta"), "{}");

  {
    InstanceStage stage(options_for(dir.path(), false, true));
    EXPECT_THROW(stage.install_pack(out_root / "Mine", {"pack.mcmeta"}), instance::InstanceError);
  }
  EXPECT_EQ(read_file(dir / "resourcepacks/Mine.zip"), "the player's own pack");
  {
    InstanceStage stage(options_for(dir.path(), false, true));
    stage.install_pack(out_root / "First", {"pack.mcmeta"});
  }
  InstanceStage stage(options_for(dir.path(), false, true));
  stage.install_pack(out_root / "Second", {"pack.mcmeta"});
  EXPECT_EQ(read_file(dir / "options.txt"), "resourcePacks:[\"vanilla\",\"file/Mine.zip\",\"file/Second.zip\"]\n");
  EXPECT_FALSE(fs::exists(dir / "resourcepacks/First.zip"));
  EXPECT_TRUE(fs::exists(dir / "resourcepacks/Second.zip"));
}
