#include "core/content/quests/quests_source.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/writing/instance_stage.h"
#include "log_capture.h"
#include "test_support.h"
#include "utils/file_utils.h"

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

enum class Answers {
  bracketed,  // every text comes back in brackets, as from the AI
  english,    // every text stays English (the AI failed)
};

// The AI stage's part for every queued text.
void answer_all(ContentQueue& queue, Answers answers) {
  if (answers == Answers::english) return;
  for (ContentQueue::Handle h = 0; h < queue.size(); ++h) {
    const std::string answer = "【" + queue.text(h) + "】";
    queue.record(h, AiOutcome::translated, &answer);
  }
}

// One run's quest work through the source: read through the originals,
// queue, answer, write into the instance.
QuestCoverage quest_run(InstanceStage& stage, bool rewrite, Answers answers) {
  QuestsSource source(QuestOptions{rewrite});
  source.read_instance(stage);
  ContentQueue queue;
  source.queue_texts(queue);
  answer_all(queue, answers);
  source.take_answers(queue);
  source.write_instance(stage);
  return source.counts();
}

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
