#include "core/content/menus/menus_source.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/writing/instance.h"
#include "core/writing/instance_stage.h"
#include "log_capture.h"
#include "test_support.h"
#include "utils/json.h"

using namespace varnel;
using varnel::testing::file_tree;
using varnel::testing::LogCapture;
using varnel::testing::read_file;
using varnel::testing::TempDir;
using varnel::testing::write_file;

namespace fs = std::filesystem;

namespace {

const std::string kEn = "config/fancymenu/custom_locals/mainmenu/en_us.local";
const std::string kZh = "config/fancymenu/custom_locals/mainmenu/zh_cn.local";

constexpr std::string_view kEnglish =
    "# Main menu texts\n"
    "menu.play = &6Play\n"
    "menu.quit=Quit Game\n"
    "\n"
    "menu.version = %version%\n"
    "menu.welcome = Welcome, %playername%!  \n";

enum class Answers {
  bracketed,  // every text comes back in brackets, codes kept
  broken,     // every text comes back as words without its codes
  english,    // nothing translated (no API key)
};

struct MenuRun {
  MenuFileCounts counts;
  std::vector<std::string> written;
};

// One run's menu work through the source: read through the originals,
// queue, answer, write into the instance.
MenuRun menu_run(const fs::path& dir, Answers answers) {
  InstanceOptions o;
  o.dir = dir;
  InstanceStage stage(o);
  MenusSource source;
  source.read_instance(stage);
  ContentQueue queue;
  source.queue_texts(queue);
  if (answers != Answers::english) {
    for (ContentQueue::Handle h = 0; h < queue.size(); ++h) {
      const std::string answer = answers == Answers::bracketed ? "【" + queue.text(h) + "】" : std::string("译文");
      queue.record(h, AiOutcome::translated, &answer);
    }
  }
  source.take_answers(queue);
  source.write_instance(stage);
  MenuRun run;
  if (!source.files().empty()) run.counts = source.files()[0].counts;
  run.written = stage.written();
  return run;
}

}  // namespace

// zh_cn.local beside en_us.local: the English file's lines, comments and
// layout with each value translated; a value with nothing to translate
// stays. A second run reads the English again and writes the same bytes;
// the restore gives the instance back byte for byte.
TEST(MenusSource, ChineseFileBesideTheEnglishKeepsItsLayout) {
  TempDir dir;
  write_file(dir / kEn, kEnglish);
  const auto before = file_tree(dir.path());

  const MenuRun first = menu_run(dir.path(), Answers::bracketed);
  EXPECT_EQ(first.written, (std::vector<std::string>{kZh}));
  EXPECT_EQ(first.counts.texts, 4u);
  EXPECT_EQ(first.counts.from_ai, 3u);
  EXPECT_EQ(first.counts.english, 1u);  // %version%: nothing to translate
  EXPECT_EQ(first.counts.from_author, 0u);
  const std::string zh = read_file(dir / kZh);
  EXPECT_EQ(zh,
            "# Main menu texts\n"
            "menu.play = 【&6Play】\n"
            "menu.quit=【Quit Game】\n"
            "\n"
            "menu.version = %version%\n"
            "menu.welcome = 【Welcome, %playername%!】  \n");
  EXPECT_EQ(read_file(dir / kEn), kEnglish);

  const MenuRun second = menu_run(dir.path(), Answers::bracketed);
  EXPECT_EQ(second.counts.from_ai, 3u);
  EXPECT_EQ(read_file(dir / kZh), zh);

  EXPECT_TRUE(instance::restore(dir.path()).failed.empty());
  EXPECT_EQ(file_tree(dir.path()), before);
}

// An answer that drops a text's codes is refused: that line keeps its
// English (WARNING); the others take their answers.
TEST(MenusSource, AnAnswerThatBreaksTheCodesKeepsTheEnglish) {
  TempDir dir;
  write_file(dir / kEn, kEnglish);
  LogCapture logs;
  const MenuRun run = menu_run(dir.path(), Answers::broken);
  EXPECT_EQ(run.counts.from_ai, 1u);
  EXPECT_EQ(run.counts.english, 3u);
  EXPECT_EQ(read_file(dir / kZh),
            "# Main menu texts\n"
            "menu.play = &6Play\n"
            "menu.quit=译文\n"
            "\n"
            "menu.version = %version%\n"
            "menu.welcome = Welcome, %playername%!  \n");
  EXPECT_EQ(logs.messages("WARNING").size(), 2u) << ::testing::PrintToString(logs.texts());
}

// Nothing translated: no file is written (FancyMenu shows the English
// anyway), and a file an earlier run wrote keeps its Chinese.
TEST(MenusSource, NothingTranslatedWritesNothing) {
  TempDir dir;
  write_file(dir / kEn, kEnglish);
  const auto before = file_tree(dir.path());
  const MenuRun none = menu_run(dir.path(), Answers::english);
  EXPECT_TRUE(none.written.empty());
  EXPECT_EQ(none.counts.english, 4u);
  EXPECT_EQ(file_tree(dir.path()), before);

  menu_run(dir.path(), Answers::bracketed);
  const std::string zh = read_file(dir / kZh);
  menu_run(dir.path(), Answers::english);
  EXPECT_EQ(read_file(dir / kZh), zh);
}

// The pack author's own zh_cn.local keeps every byte: its keys are the
// author's and are not sent; only the keys it lacks are added at its end
// (English spelling, the author's line ends). A second run adds them to the
// author's original again, not twice; a file with every key is not touched;
// the restore gives back the author's file.
TEST(MenusSource, TheAuthorsFileKeepsItsLinesAndGetsOnlyTheMissingKeys) {
  TempDir dir;
  write_file(dir / kEn, kEnglish);
  const std::string author = "# 作者的翻译\r\nmenu.play = &6开始游戏（作者）\r\nmenu.welcome=欢迎";
  write_file(dir / kZh, author);
  const auto before = file_tree(dir.path());

  const MenuRun first = menu_run(dir.path(), Answers::bracketed);
  EXPECT_EQ(first.counts.texts, 4u);
  EXPECT_EQ(first.counts.from_author, 2u);
  EXPECT_EQ(first.counts.from_ai, 1u);
  EXPECT_EQ(first.counts.english, 1u);
  const std::string zh = read_file(dir / kZh);
  EXPECT_EQ(zh, author +
                    "\r\n"
                    "menu.quit=【Quit Game】\r\n"
                    "menu.version = %version%\r\n");
  EXPECT_EQ(read_file(dir / (".varnel/backup/" + kZh)), author);

  menu_run(dir.path(), Answers::bracketed);
  EXPECT_EQ(read_file(dir / kZh), zh);
  EXPECT_TRUE(instance::restore(dir.path()).failed.empty());
  EXPECT_EQ(file_tree(dir.path()), before);

  // Every key the author's: nothing sent, nothing written.
  const std::string complete = "menu.play=开始\nmenu.quit=退出\nmenu.version=%version%\nmenu.welcome=欢迎\n";
  write_file(dir / kZh, complete);
  const MenuRun all_author = menu_run(dir.path(), Answers::bracketed);
  EXPECT_EQ(all_author.counts.from_author, 4u);
  EXPECT_TRUE(all_author.written.empty());
  EXPECT_EQ(read_file(dir / kZh), complete);
}

// A player who edits Varnel's file makes it theirs: the next run keeps it.
TEST(MenusSource, AFileChangedSinceVarnelWroteItIsTheAuthors) {
  TempDir dir;
  write_file(dir / kEn, kEnglish);
  menu_run(dir.path(), Answers::bracketed);
  std::string edited = read_file(dir / kZh);
  edited.replace(edited.find("【Quit Game】"), std::string("【Quit Game】").size(), "退出（玩家改）");
  write_file(dir / kZh, edited);

  const MenuRun run = menu_run(dir.path(), Answers::bracketed);
  EXPECT_EQ(run.counts.from_author, 4u);
  EXPECT_EQ(read_file(dir / kZh), edited);
}

// The newest FancyMenu's <locale>.json / .lang / .properties files, at any
// depth, make one en_us dictionary (a later path wins a key); its texts go
// into the pack's zh_cn.json, never into the instance; the author's zh_cn
// files keep their keys; another language's files are no English.
TEST(MenusSource, NewestFancyMenuFilesAreTranslatedIntoThePack) {
  TempDir dir;
  const fs::path locals = dir / "config/fancymenu/custom_locals";
  write_file(locals / "pack/en_us.json",
             R"({"modpack": {"menu": {"play": "&6Play", "quit": "Quit"}}, "modpack.version": "%version%",
                 "menu.singleplayer": "Adventure"})");
  write_file(locals / "pack/deeper/EN_US.properties",
             "modpack.menu.quit = Leave Game\nmodpack.tip = Tip\nmodpack.help = Line one\\nLine two\n");
  write_file(locals / "zh_cn.lang", "modpack.tip=\u63d0\u793a\n");
  write_file(locals / "pack/de_de.json", R"({"modpack.menu.play": "Spielen"})");
  write_file(locals / "broken/en_us.json", "{");
  const auto before = file_tree(dir.path());
  LogCapture logs;

  InstanceOptions o;
  o.dir = dir.path();
  InstanceStage stage(o);
  MenusSource source;
  source.read_instance(stage);
  // A key a language file of the run has is the game's: FancyMenu never
  // shows its own text for it, and the pack must not replace the mod's.
  ContentPlanContext plan;
  plan.language_key_exists = [](std::string_view key) { return key == "menu.singleplayer"; };
  source.plan(plan);
  ContentQueue queue;
  source.queue_texts(queue);
  ASSERT_EQ(queue.size(), 3u);
  for (ContentQueue::Handle h = 0; h < queue.size(); ++h) {
    const std::string answer = "【" + queue.text(h) + "】";
    queue.record(h, AiOutcome::translated, &answer);
  }
  source.take_answers(queue);
  const std::vector<PackFile> pack = source.pack_files();
  source.write_instance(stage);

  EXPECT_TRUE(stage.written().empty());
  EXPECT_EQ(file_tree(dir.path()), before);
  ASSERT_EQ(pack.size(), 1u);
  EXPECT_EQ(pack[0].path, "assets/varnel_menus/lang/zh_cn.json");
  const json::Value zh = json::parse(pack[0].bytes);
  const json::Object& table = zh.as_object();
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(table.at("modpack.menu.quit"), json::Value("【Quit】"));  // the later file's English
  EXPECT_EQ(table.at("modpack.help"), json::Value("【Line one\nLine two】"));
  EXPECT_EQ(table.at("modpack.menu.play"), json::Value("【&6Play】"));
  EXPECT_FALSE(table.contains("modpack.tip"));
  EXPECT_FALSE(table.contains("menu.singleplayer"));
  EXPECT_TRUE(logs.contains("FancyMenu 菜单文本中有 1 个键与游戏语言文件中的键同名，游戏显示语言文件的文本，这些键不翻译: menu.singleplayer"));

  const MenusSource::Dictionary& d = source.dictionary();
  EXPECT_EQ(d.files, (std::vector<std::string>{"config/fancymenu/custom_locals/pack/deeper/EN_US.properties",
                                               "config/fancymenu/custom_locals/pack/en_us.json"}));
  EXPECT_EQ(d.counts.texts, 5u);
  EXPECT_EQ(d.counts.from_author, 1u);
  EXPECT_EQ(d.counts.from_ai, 3u);
  EXPECT_EQ(d.counts.english, 1u);
  const ContentCoverage c = source.coverage();
  EXPECT_EQ(c.unreadable, (std::vector<std::string>{"config/fancymenu/custom_locals/broken/en_us.json"}));
  EXPECT_TRUE(logs.contains("菜单文本文件无法读取，已跳过: config/fancymenu/custom_locals/broken/en_us.json"));
}
