#include "core/content/quests/quests_source.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/writing/instance_stage.h"
#include "log_capture.h"
#include "quest_run.h"
#include "test_support.h"
#include "utils/file_utils.h"
#include "utils/json.h"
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

// A path below the instance as the log shows it: the platform's separators.
std::string shown(std::string_view relative) { return path_text(path_from_text(relative).make_preferred()); }

QuestCoverage quest_run(const fs::path& dir, bool rewrite, Answers answers,
                        std::vector<std::string>* written = nullptr) {
  InstanceOptions o;
  o.dir = dir;
  InstanceStage stage(o);
  const QuestCoverage c = quest_run(stage, rewrite, answers);
  if (written) *written = stage.written();
  return c;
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
TEST(QuestsSource, LanguageFilesAreWrittenBesideTheEnglishKeepingTheAuthorsKeys) {
  TempDir dir;
  write_file(dir / (kQ + "lang/en_us.snbt"), kEnUs);
  write_file(dir / (kQ + "lang/zh_cn.snbt"), kAuthorZh);

  std::vector<std::string> written;
  const QuestCoverage c = quest_run(dir.path(), false, Answers::bracketed, &written);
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
  const QuestCoverage again = quest_run(dir.path(), false, Answers::bracketed);
  EXPECT_EQ(again.from_author, 1u);
  EXPECT_EQ(read_file(dir / (kQ + "lang/zh_cn.snbt")), zh);

  // Texts that stay English: every English key is there all the same.
  const QuestCoverage plain = quest_run(dir.path(), false, Answers::english);
  EXPECT_EQ(plain.from_ai, 0u);
  EXPECT_EQ(plain.english, 4u);
  const std::string english_zh = read_file(dir / (kQ + "lang/zh_cn.snbt"));
  EXPECT_NE(english_zh.find("\tquest.01.title: \"Wood\"\n"), std::string::npos) << english_zh;
  EXPECT_NE(english_zh.find("\tquest.03.title: \"石头（作者）\"\n"), std::string::npos) << english_zh;
}
// The older inline layout: the quest files are rewritten only when asked;
// a second run translates from the originals and writes the same files.
TEST(QuestsSource, InlineQuestsAreLeftAloneUnlessRewritingIsOn) {
  TempDir dir;
  write_file(dir / (kQ + "chapters/start.snbt"), kChapter);
  write_file(dir / (kQ + "chapters/broken.snbt"), "{\n\ttitle: \"Broken\"\n\tquests: [\n");
  const auto before = file_tree(dir.path());

  {
    LogCapture logs;
    InstanceOptions o;
    o.dir = dir.path();
    InstanceStage stage(o);
    QuestsSource source(QuestOptions{false});
    source.read_instance(stage);
    ContentQueue queue;
    source.queue_texts(queue);
    EXPECT_TRUE(queue.empty());
    source.take_answers(queue);
    source.write_instance(stage);
    const QuestCoverage& c = source.counts();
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
  const QuestCoverage c = quest_run(dir.path(), true, Answers::bracketed, &written);
  EXPECT_EQ(c.left_alone, 0u);
  EXPECT_EQ(c.from_ai, 3u);
  EXPECT_EQ(written, (std::vector<std::string>{kQ + "chapters/start.snbt"}));
  const std::string once = read_file(dir / (kQ + "chapters/start.snbt"));
  EXPECT_NE(once.find("\ttitle: \"【Getting Started】\"\n"), std::string::npos) << once;
  EXPECT_NE(once.find("\t\t\tx: 1.5d\n"), std::string::npos) << once;
  EXPECT_EQ(read_file(dir / (kQ + "chapters/broken.snbt")), before.at(kQ + "chapters/broken.snbt"));

  quest_run(dir.path(), true, Answers::bracketed);
  EXPECT_EQ(read_file(dir / (kQ + "chapters/start.snbt")), once);

  // Texts that all stay English change nothing: the file keeps its Chinese.
  quest_run(dir.path(), true, Answers::english);
  EXPECT_EQ(read_file(dir / (kQ + "chapters/start.snbt")), once);
}

// A player's fix of one line of Varnel's zh_cn.snbt makes that key the
// author's, and only that key: the others follow a changed English, and
// texts left English by a failed run are tried again.
TEST(QuestsSource, OneEditedLineIsTheOnlyAuthorsKey) {
  TempDir dir;
  write_file(dir / (kQ + "lang/en_us.snbt"), kEnUs);
  ASSERT_EQ(quest_run(dir.path(), false, Answers::english).from_author, 0u);  // the AI failed: all English
  EXPECT_EQ(quest_run(dir.path(), false, Answers::bracketed).from_ai, 4u);    // tried again
  std::string zh = read_file(dir / (kQ + "lang/zh_cn.snbt"));
  zh.replace(zh.find("【Wood】"), std::string("【Wood】").size(), "木头（玩家改）");
  write_file(dir / (kQ + "lang/zh_cn.snbt"), zh);
  std::string en(kEnUs);
  en.replace(en.find("Getting Started"), 15, "Getting Going");
  write_file(dir / (kQ + "lang/en_us.snbt"), en);

  const QuestCoverage c = quest_run(dir.path(), false, Answers::bracketed);
  EXPECT_EQ(c.from_author, 1u);
  EXPECT_EQ(c.from_ai, 3u);  // chapter title, description, Stone
  const std::string after = read_file(dir / (kQ + "lang/zh_cn.snbt"));
  EXPECT_NE(after.find("\tquest.01.title: \"木头（玩家改）\"\n"), std::string::npos) << after;
  EXPECT_NE(after.find("\tchapter.0A.title: \"【Getting Going】\"\n"), std::string::npos) << after;
  // A restore gives back the player's edited file, the newest Varnel did not write.
  EXPECT_TRUE(instance::restore(dir.path()).failed.empty());
  EXPECT_EQ(read_file(dir / (kQ + "lang/zh_cn.snbt")), zh);
}

// ------------------------------------------------ inline texts as keys ----

namespace {

constexpr std::string_view kKeyedChapter =
    "{\n"
    "\tid: \"0A1B\"\n"
    "\timages: [{\n"
    "\t\thover: [\"Join the &9Discord&r!\"]\n"
    "\t\timage: \"x:textures/a.png\"\n"
    "\t}]\n"
    "\tquests: [\n"
    "\t\t{\n"
    "\t\t\tdescription: [\n"
    "\t\t\t\t\"Collect &6wood&r.\"\n"
    "\t\t\t\t\"\"\n"
    "\t\t\t\t\"{@pagebreak}\"\n"
    "\t\t\t\t\"Worth 50% more.\"\n"
    "\t\t\t\t\"[\\\"\\\", {\\\"text\\\": \\\"Click here\\\", \\\"color\\\": \\\"red\\\"}, \\\" now\\\"]\"\n"
    "\t\t\t]\n"
    "\t\t\tid: \"01C\"\n"
    "\t\t\trewards: [{ id: \"R1\", title: \"Some XP\", type: \"xp\" }]\n"
    "\t\t\ttasks: [{ id: \"T1\", title: \"Logs\", type: \"item\" }]\n"
    "\t\t\ttitle: \"Wood\"\n"
    "\t\t\tx: 1.5d\n"
    "\t\t}\n"
    "\t]\n"
    "\tsubtitle: [\"Where it begins\"]\n"
    "\ttitle: \"Getting Started\"\n"
    "}\n";

constexpr std::string_view kGroups = "{\n\tchapter_groups: [{ id: \"G7\", title: \"Basics\" }]\n}\n";

const std::string kKubeJsEnglish = "kubejs/assets/varnel_quests/lang/en_us.json";

struct KeysRun {
  QuestCoverage counts;
  std::map<std::string, std::string> pack;  // the pack's files by path
  std::vector<std::string> written;         // into the instance
};

KeysRun keys_run(const fs::path& dir, Answers answers, bool rewrite_too = false) {
  InstanceOptions o;
  o.dir = dir;
  InstanceStage stage(o);
  QuestsSource source(QuestOptions{rewrite_too, true});
  source.read_instance(stage);
  ContentQueue queue;
  source.queue_texts(queue);
  answer_all(queue, answers);
  source.take_answers(queue);
  KeysRun out;
  for (PackFile& f : source.pack_files()) out.pack[f.path] = std::move(f.bytes);
  source.write_instance(stage);
  out.counts = source.counts();
  out.written = stage.written();
  return out;
}

// A language file as its entries, in order.
std::vector<std::pair<std::string, std::string>> entries(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  const json::Value root = json::parse(text);
  for (const auto& [k, v] : root.as_object()) out.emplace_back(std::string(k), v.as_string());
  return out;
}

}  // namespace

// Every visible text of an inline book becomes a key named by its object and
// field: the quest file holds the reference as the quest mod reads it, the
// English goes to KubeJS's assets, the Chinese into the pack. A second run
// changes nothing, an updated quest file changes only its own keys, and a
// restore gives the instance back byte for byte.
TEST(QuestsSource, InlineTextsBecomeStableLanguageKeys) {
  TempDir dir;
  write_file(dir / (kQ + "chapters/start.snbt"), kKeyedChapter);
  write_file(dir / (kQ + "chapter_groups.snbt"), kGroups);
  write_file(dir / "kubejs/startup_scripts/a.js", "// KubeJS is here\n");
  const auto before = file_tree(dir.path());

  const KeysRun first = keys_run(dir.path(), Answers::bracketed);
  EXPECT_EQ(first.counts.layout, "inline");
  EXPECT_EQ(first.counts.left_alone, 0u);
  EXPECT_EQ(first.counts.from_ai, first.counts.fields);
  EXPECT_EQ(first.counts.language_keys, 11u);
  EXPECT_EQ(first.written,
            (std::vector<std::string>{kQ + "chapter_groups.snbt", kQ + "chapters/start.snbt", kKubeJsEnglish}));

  const std::string chapter = read_file(dir / (kQ + "chapters/start.snbt"));
  EXPECT_EQ(chapter,
            "{\n"
            "\tid: \"0A1B\"\n"
            "\timages: [{\n"
            "\t\thover: [\"varnel_quests.chapter.0a1b.image.0.hover.0\"]\n"
            "\t\timage: \"x:textures/a.png\"\n"
            "\t}]\n"
            "\tquests: [\n"
            "\t\t{\n"
            "\t\t\tdescription: [\n"
            "\t\t\t\t\"{varnel_quests.quest.01c.description.0}\"\n"
            "\t\t\t\t\"\"\n"
            "\t\t\t\t\"{@pagebreak}\"\n"
            "\t\t\t\t\"{varnel_quests.quest.01c.description.3}\"\n"
            "\t\t\t\t\"[\\\"\\\", {\\\"translate\\\":\\\"varnel_quests.quest.01c.description.4.0\\\", "
            "\\\"color\\\": \\\"red\\\"}, {\\\"translate\\\":\\\"varnel_quests.quest.01c.description.4.1\\\"}]\"\n"
            "\t\t\t]\n"
            "\t\t\tid: \"01C\"\n"
            "\t\t\trewards: [{ id: \"R1\", title: \"{varnel_quests.reward.r1.title}\", type: \"xp\" }]\n"
            "\t\t\ttasks: [{ id: \"T1\", title: \"{varnel_quests.task.t1.title}\", type: \"item\" }]\n"
            "\t\t\ttitle: \"{varnel_quests.quest.01c.title}\"\n"
            "\t\t\tx: 1.5d\n"
            "\t\t}\n"
            "\t]\n"
            "\tsubtitle: [\"{varnel_quests.chapter.0a1b.subtitle.0}\"]\n"
            "\ttitle: \"{varnel_quests.chapter.0a1b.title}\"\n"
            "}\n");
  const std::vector<std::pair<std::string, std::string>> english = {
      {"varnel_quests.chapter_group.g7.title", "Basics"},
      {"varnel_quests.chapter.0a1b.title", "Getting Started"},
      {"varnel_quests.chapter.0a1b.subtitle.0", "Where it begins"},
      {"varnel_quests.chapter.0a1b.image.0.hover.0", "Join the &9Discord&r!"},
      {"varnel_quests.quest.01c.title", "Wood"},
      {"varnel_quests.quest.01c.description.0", "Collect &6wood&r."},
      {"varnel_quests.quest.01c.description.3", "Worth 50%% more."},  // the lookup formats it
      {"varnel_quests.quest.01c.description.4.0", "Click here"},
      {"varnel_quests.quest.01c.description.4.1", " now"},
      {"varnel_quests.task.t1.title", "Logs"},
      {"varnel_quests.reward.r1.title", "Some XP"},
  };
  EXPECT_EQ(entries(read_file(dir / kKubeJsEnglish)), english);
  ASSERT_EQ(first.pack.size(), 1u);  // the English is in KubeJS's assets, not the pack
  const std::vector<std::pair<std::string, std::string>> chinese = entries(first.pack.at("assets/varnel_quests/lang/zh_cn.json"));
  ASSERT_EQ(chinese.size(), english.size());
  for (std::size_t i = 0; i < chinese.size(); ++i) {
    EXPECT_EQ(chinese[i].first, english[i].first);
    const std::string trimmed(text::trim(english[i].second));
    EXPECT_EQ(chinese[i].second, english[i].second.substr(0, english[i].second.find(trimmed)) + "【" + trimmed + "】");
  }

  // Again: the quest files are read through their originals, the same keys
  // and the same bytes come out.
  const auto after_first = file_tree(dir.path());
  const KeysRun second = keys_run(dir.path(), Answers::bracketed);
  EXPECT_EQ(file_tree(dir.path()), after_first);
  EXPECT_EQ(second.pack, first.pack);

  // Texts that stay English: the pack's zh_cn has their English, never a bare key.
  const KeysRun plain = keys_run(dir.path(), Answers::english);
  EXPECT_EQ(entries(plain.pack.at("assets/varnel_quests/lang/zh_cn.json")), english);

  // A modpack update renames one quest: only its key changes.
  std::string updated(kKeyedChapter);
  updated.replace(updated.find("\"Wood\""), 6, "\"Oak Wood\"");
  write_file(dir / (kQ + "chapters/start.snbt"), updated);
  const KeysRun update = keys_run(dir.path(), Answers::bracketed);
  std::vector<std::pair<std::string, std::string>> expected = english;
  expected[4].second = "Oak Wood";
  EXPECT_EQ(entries(read_file(dir / kKubeJsEnglish)), expected);
  std::vector<std::pair<std::string, std::string>> chinese_after = entries(update.pack.at("assets/varnel_quests/lang/zh_cn.json"));
  EXPECT_EQ(chinese_after[4].second, "【Oak Wood】");
  chinese_after[4] = chinese[4];
  EXPECT_EQ(chinese_after, chinese);
  EXPECT_EQ(read_file(dir / (kQ + "chapters/start.snbt")), chapter);  // the references stay

  // Switched off, the option leaves the files as they are, and says how to undo them.
  {
    LogCapture logs;
    EXPECT_EQ(quest_run(dir.path(), false, Answers::bracketed).left_alone, 8u);
    EXPECT_EQ(read_file(dir / (kQ + "chapters/start.snbt")), chapter);
    ASSERT_EQ(logs.messages("WARNING").size(), 1u);
    EXPECT_NE(logs.messages("WARNING")[0].find("2 个任务文件仍是 Varnel 之前改写的版本"), std::string::npos)
        << logs.messages("WARNING")[0];
  }

  // The restore gives back the updated quest file, and removes Varnel's English.
  EXPECT_TRUE(instance::restore(dir.path()).failed.empty());
  auto restored_expected = before;
  restored_expected[kQ + "chapters/start.snbt"] = updated;
  EXPECT_EQ(file_tree(dir.path()), restored_expected);
}

// Without KubeJS the English goes into the pack, with a WARNING that the
// quest book then needs the pack; with the rewrite on too, keys win.
TEST(QuestsSource, WithoutKubeJsTheEnglishGoesIntoThePack) {
  for (const bool rewrite_too : {false, true}) {
    SCOPED_TRACE(rewrite_too ? "rewrite on too" : "keys alone");
    TempDir dir;
    write_file(dir / (kQ + "chapters/start.snbt"), kChapter);
    write_file(dir / "mods/other-mod.jar", "not KubeJS");
    LogCapture logs;
    const KeysRun run = keys_run(dir.path(), Answers::bracketed, rewrite_too);
    EXPECT_EQ(run.written, (std::vector<std::string>{kQ + "chapters/start.snbt"}));
    EXPECT_FALSE(fs::exists(dir / "kubejs"));
    ASSERT_EQ(run.pack.size(), 2u);
    EXPECT_EQ(entries(run.pack.at("assets/varnel_quests/lang/en_us.json")),
              (std::vector<std::pair<std::string, std::string>>{{"varnel_quests.chapter.0a.title", "Getting Started"},
                                                                 {"varnel_quests.quest.01.title", "Wood"},
                                                                 {"varnel_quests.quest.01.description.0", "Collect wood."}}));
    EXPECT_EQ(entries(run.pack.at("assets/varnel_quests/lang/zh_cn.json")).at(1).second, "【Wood】");
    EXPECT_NE(read_file(dir / (kQ + "chapters/start.snbt")).find("\ttitle: \"{varnel_quests.chapter.0a.title}\"\n"),
              std::string::npos);
    const std::vector<std::string> warnings = logs.messages("WARNING");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("必须在游戏中启用本资源包"), std::string::npos) << warnings[0];
    bool said_keys_win = false;
    for (const std::string& m : logs.messages("INFO")) said_keys_win |= m.find("按语言键汉化") != std::string::npos;
    EXPECT_EQ(said_keys_win, rewrite_too);
  }
  // A KubeJS jar in mods/ is KubeJS installed, also without a kubejs/ folder.
  TempDir dir;
  write_file(dir / (kQ + "chapters/start.snbt"), kChapter);
  write_file(dir / "mods/KubeJS-forge-2001.6.5.jar", "a jar");
  const KeysRun run = keys_run(dir.path(), Answers::bracketed);
  EXPECT_EQ(run.pack.size(), 1u);
  EXPECT_TRUE(fs::exists(dir / kKubeJsEnglish));
}

// The newer layout already follows the game language: the option changes nothing there.
TEST(QuestsSource, LanguageFilesAreTheSameWithKeysOn) {
  TempDir keys_dir, plain_dir;
  for (const fs::path& d : {keys_dir.path(), plain_dir.path()}) {
    write_file(d / (kQ + "lang/en_us.snbt"), kEnUs);
    write_file(d / "kubejs/startup_scripts/a.js", "");
  }
  const KeysRun run = keys_run(keys_dir.path(), Answers::bracketed);
  quest_run(plain_dir.path(), false, Answers::bracketed);
  EXPECT_TRUE(run.pack.empty());
  EXPECT_EQ(run.counts.language_keys, 0u);
  EXPECT_EQ(file_tree(keys_dir.path()), file_tree(plain_dir.path()));
}

// An inline book neither option translates: the summary, the report and the
// window say how many texts stay English and name both options as the
// window and the command line show them.
TEST(QuestsCoverage, AnInlineBookLeftEnglishNamesBothOptions) {
  QuestCoverage q;
  q.layout = "inline";
  q.fields = q.english = q.left_alone = 7;
  const ContentCoverage c = quests_coverage(q, true);
  const std::string options = "“汉化旧版任务书（改写任务文件）” (--rewrite-inline-quests) 或 "
                              "“汉化旧版任务书（语言键，随游戏语言切换）” (--quest-language-keys)";
  const std::string said = "7 个任务文本保留英文；开启 " + options + " 即可汉化";
  EXPECT_NE(c.summary_line.find(said), std::string::npos) << c.summary_line;
  ASSERT_FALSE(c.window_lines.empty());
  EXPECT_NE(c.window_lines[0].find(said), std::string::npos) << c.window_lines[0];
  ASSERT_FALSE(c.notes.empty());
  EXPECT_NE(c.notes[0].find(said), std::string::npos) << c.notes[0];

  // Translated (either way): no such sentence.
  q.left_alone = 0;
  q.english = 0;
  q.from_ai = 7;
  q.language_keys = 9;
  q.keys_english_in = "kubejs/assets/varnel_quests/lang/en_us.json";
  const ContentCoverage keyed = quests_coverage(q, true);
  EXPECT_EQ(keyed.summary_line.find("保留英文；"), std::string::npos) << keyed.summary_line;
  EXPECT_NE(keyed.notes[0].find("9 个语言键"), std::string::npos) << keyed.notes[0];
  EXPECT_NE(keyed.notes[0].find(q.keys_english_in), std::string::npos) << keyed.notes[0];
}

// Texts that are references to the pack's own language keys are the
// language files' to translate: counted as such, neither English nor left
// alone, and never sent.
TEST(QuestsSource, KeyReferencesAreCountedAsTheLanguageFilesTexts) {
  TempDir dir;
  write_file(dir / (kQ + "chapters/keyed.snbt"),
             "{\n\tid: \"0B\"\n\ttitle: \"{pack.chapter.title}\"\n\tquests: [\n\t\t{\n"
             "\t\t\tdescription: [\"{pack.quest.desc}\" \"\" \"{@pagebreak}\"]\n\t\t\tid: \"02\"\n"
             "\t\t\ttitle: \"Plain title\"\n\t\t}\n\t]\n}\n");
  for (const bool rewrite : {false, true}) {
    SCOPED_TRACE(rewrite ? "rewriting" : "left alone");
    const QuestCoverage c = quest_run(dir.path(), rewrite, Answers::bracketed);
    EXPECT_EQ(c.fields, 3u);
    EXPECT_EQ(c.key_references, 2u);
    EXPECT_EQ(c.left_alone, rewrite ? 0u : 1u);
    EXPECT_EQ(c.from_ai, rewrite ? 1u : 0u);
    EXPECT_EQ(c.english, 0u);
    const ContentCoverage coverage = quests_coverage(c, true);
    EXPECT_NE(coverage.summary_line.find("引用整合包语言键 2"), std::string::npos) << coverage.summary_line;
  }
  const std::string written = read_file(dir / (kQ + "chapters/keyed.snbt"));
  EXPECT_NE(written.find("\"{pack.quest.desc}\""), std::string::npos) << written;
  EXPECT_NE(written.find("【Plain title】"), std::string::npos) << written;
}
