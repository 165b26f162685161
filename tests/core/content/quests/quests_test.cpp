/*
 * Tests reading a quest book's English text and writing its Chinese translation back, with files
 * built in a temporary directory. A test calls read_quest_book for the fields, text_units for the
 * lines to translate, assemble to put translations back into their fields, and files_to_write for
 * paths and bytes. Units and translations are matched by position, so the two vectors must keep
 * the same order and length. Two layouts are covered: language files, where the result goes to
 * zh_cn files, and inline text, where the quest files themselves are rewritten. Expected results
 * are compared byte for byte, so comments, line endings and untouched values count too.
 */
#include "core/content/quests/quests.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/writing/instance.h"
#include "core/content/quests/quest_text.h"
#include "log_capture.h"
#include "test_support.h"

using namespace varnel;
using varnel::testing::LogCapture;
using varnel::testing::read_file;
using varnel::testing::TempDir;
using varnel::testing::write_file;

namespace fs = std::filesystem;

namespace {

// Relative to the temporary directory, with a trailing slash so that names can be appended
// directly. The same prefix builds the input paths and the keys looked up among the writes.
const std::string kQ = "config/ftbquests/quests/";

// A translation that keeps every code: the text in brackets.
std::string bracketed(const std::string& s) { return "【" + s + "】"; }

// Gives one translation per unit in unit order, which is what assemble needs to match them up. The
// default wraps the whole English line, so & codes and {references} survive and assemble has no
// reason to refuse it.
std::vector<std::string> translate_all(const std::vector<quests::TextUnit>& units,
                                       std::string (*f)(const std::string&) = bracketed) {
  std::vector<std::string> out;
  for (const auto& u : units) out.push_back(f(u.english));
  return out;
}

// Lets tests look up a write by relative path, whatever order the writes came in. Two writes to
// one path would collapse into the later one, so the size of the map counts distinct paths.
std::map<std::string, std::string> by_path(const std::vector<quests::FileWrite>& writes) {
  std::map<std::string, std::string> out;
  for (const auto& w : writes) out[w.relative] = w.bytes;
  return out;
}

// Keeps the order of the book's fields, so comparing with a list checks the reading order as well
// as the set of ids.
std::vector<std::string> ids_of(const quests::QuestBook& book) {
  std::vector<std::string> out;
  for (const auto& f : book.fields) out.push_back(f.id);
  return out;
}

// Two layers of escaping apply: \\\\n here is \\n in the file, and reading the file turns that
// into a backslash followed by the letter n, not a line break. The numeric something.count is not
// text: it yields no field, but must still reach the output.
constexpr std::string_view kEnUs =
    "{\n"
    "\tchapter.0A.title: \"&aChapter 1&r: &bThe Beginning\"\n"
    "\tchapter.0A.chapter_subtitle: [\"Start here\"]\n"
    "\tfile.0000000000000001.title: \"My Pack\"\n"
    "\tquest.01.quest_desc: [\n"
    "\t\t\"Collect &6wood&r.\\\\n\\\\nThen more.\"\n"
    "\t\t\"\"\n"
    "\t\t\"{@pagebreak}\"\n"
    "\t\t\"{image:mypack:textures/q.png width:100 height:100 align:center}\"\n"
    "\t\t\"[\\\"\\\", {\\\"text\\\": \\\"Click me\\\", \\\"clickEvent\\\": {\\\"action\\\": \\\"open_url\\\", \\\"value\\\": \\\"https://x.org\\\"}}]\"\n"
    "\t]\n"
    "\tquest.01.title: \"Wood\"\n"
    "\tquest.02.title: \"{mypack.shared.title}\"\n"
    "\tquest.03.title: \"Stone\"\n"
    "\tsomething.count: 3\n"
    "}\n";

// The author translated two keys, left a comment and has a key of their own.
constexpr std::string_view kAuthorZh =
    "# 由整合包作者翻译\n"
    "{\n"
    "\t// 作者的译名\n"
    "\tquest.03.title: \"石头（作者）\"\n"
    "\tfile.0000000000000001.title: \"我的整合包\"\n"
    "\tauthor.only.key: \"作者自己的键\"\n"
    "}\n";

}  // namespace

TEST(Quests, LanguageFileLayout) {
  TempDir dir;
  write_file(dir / (kQ + "lang/en_us.snbt"), kEnUs);
  write_file(dir / (kQ + "lang/zh_cn.snbt"), kAuthorZh);
  write_file(dir / (kQ + "chapters/a.snbt"), "{\n\tid: \"0A\"\n}\n");  // no text here in this layout

  const quests::QuestBook book = quests::read_quest_book(dir.path(), quests::disk_reader(dir.path()));
  // Asserted, not just expected: the indexes into book.fields below make sense only for this
  // layout. The language files decide it even though a chapters directory exists too.
  ASSERT_EQ(book.layout, quests::Layout::kLangFiles);
  EXPECT_EQ(ids_of(book), (std::vector<std::string>{"chapter.0A.title", "chapter.0A.chapter_subtitle",
                                                    "file.0000000000000001.title", "quest.01.quest_desc",
                                                    "quest.01.title", "quest.02.title", "quest.03.title"}));
  // Index 2 is file.0000000000000001.title and index 6 is quest.03.title, following the id list
  // above. Reordering that list means changing these indexes.
  EXPECT_TRUE(book.fields[2].author_chinese);
  EXPECT_EQ(*book.fields[6].author_chinese, std::vector<std::string>{"石头（作者）"});

  // Blank lines, commands and the whole-line reference are not sent; the
  // JSON line sends its text; the author's keys are not sent at all.
  const auto units = quests::text_units(book);
  std::vector<std::string> sent;
  for (const auto& u : units) sent.push_back(u.english);
  EXPECT_EQ(sent, (std::vector<std::string>{"&aChapter 1&r: &bThe Beginning", "Start here",
                                            "Collect &6wood&r.\\n\\nThen more.", "Click me", "Wood"}));
  // The name is the field's id plus the line's index within the field. units[2] is the first line
  // of the description, hence #0; units[0] and units[1] are the chapter's title and subtitle.
  EXPECT_EQ(quests::unit_name(book, units[2]), "quest.01.quest_desc#0");

  std::vector<std::string> translations = translate_all(units);
  translations[1] = units[1].english;  // not translated: stays English
  const auto texts = quests::assemble(book, units, translations);
  const auto writes = by_path(quests::files_to_write(book, texts));
  ASSERT_EQ(writes.size(), 1u);
  // The output follows the order of the English file. The author's comment moves along with the
  // key it stood above, the heading comment stays on top, and the key that only the author has
  // goes after the English ones. In the JSON line only the text value changes; the click action
  // and its URL stay as they were.
  EXPECT_EQ(writes.at(kQ + "lang/zh_cn.snbt"),
            "# 由整合包作者翻译\n"
            "{\n"
            "\tchapter.0A.title: \"【&aChapter 1&r: &bThe Beginning】\"\n"
            "\tchapter.0A.chapter_subtitle: [\"Start here\"]\n"
            "\tfile.0000000000000001.title: \"我的整合包\"\n"
            "\tquest.01.quest_desc: [\n"
            "\t\t\"【Collect &6wood&r.\\\\n\\\\nThen more.】\"\n"
            "\t\t\"\"\n"
            "\t\t\"{@pagebreak}\"\n"
            "\t\t\"{image:mypack:textures/q.png width:100 height:100 align:center}\"\n"
            "\t\t\"[\\\"\\\", {\\\"text\\\": \\\"【Click me】\\\", \\\"clickEvent\\\": {\\\"action\\\": \\\"open_url\\\", "
            "\\\"value\\\": \\\"https://x.org\\\"}}]\"\n"
            "\t]\n"
            "\tquest.01.title: \"【Wood】\"\n"
            "\tquest.02.title: \"{mypack.shared.title}\"\n"
            "\t// 作者的译名\n"
            "\tquest.03.title: \"石头（作者）\"\n"
            "\tsomething.count: 3\n"
            "\tauthor.only.key: \"作者自己的键\"\n"
            "}\n");
}

// Split language files: each English file gets its counterpart under
// lang/zh_cn/ with the same name; the author's key in another zh_cn file
// still counts as the author's.
TEST(Quests, SplitLanguageFiles) {
  TempDir dir;
  // This file uses \r\n while the other one uses \n; each counterpart must keep the line endings
  // of its own English file.
  write_file(dir / (kQ + "lang/en_us/chapters/mining.snbt"),
             "{\r\n\tquest.A1.title: \"Mine\"\r\n\tquest.A2.title: \"Smelt\"\r\n}\r\n");
  write_file(dir / (kQ + "lang/en_us/chapter_group.snbt"), "{\n\tchapter_group.G1.title: \"Tech\"\n}\n");
  write_file(dir / (kQ + "lang/zh_cn/extra.snbt"), "{\n\tquest.A2.title: \"冶炼\"\n}\n");

  const quests::QuestBook book = quests::read_quest_book(dir.path(), quests::disk_reader(dir.path()));
  ASSERT_EQ(book.layout, quests::Layout::kLangFiles);
  const auto units = quests::text_units(book);
  // Three titles are read but two are sent, because quest.A2.title already has the author's
  // Chinese in extra.snbt.
  ASSERT_EQ(units.size(), 2u);  // Tech, Mine
  const auto writes = by_path(quests::files_to_write(book, quests::assemble(book, units, translate_all(units))));
  // Two writes mean extra.snbt itself is not rewritten. Its translation of quest.A2.title is
  // copied into the mining.snbt counterpart instead.
  EXPECT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes.at(kQ + "lang/zh_cn/chapters/mining.snbt"),
            "{\r\n\tquest.A1.title: \"【Mine】\"\r\n\tquest.A2.title: \"冶炼\"\r\n}\r\n");
  EXPECT_EQ(writes.at(kQ + "lang/zh_cn/chapter_group.snbt"), "{\n\tchapter_group.G1.title: \"【Tech】\"\n}\n");
}

TEST(Quests, RefusedTranslationsStayEnglish) {
  TempDir dir;
  write_file(dir / (kQ + "lang/en_us.snbt"), "{\n\ta: \"&aGreen&r text\"\n\tb: [\"See {other.key}\", \"Plain\"]\n}\n");
  const auto book = quests::read_quest_book(dir.path(), quests::disk_reader(dir.path()));
  const auto units = quests::text_units(book);
  ASSERT_EQ(units.size(), 3u);
  std::vector<quests::Refusal> refused;
  // Translations by unit: the first keeps &a but drops &r, the second loses {other.key}, the third
  // is fine. The first two are refused and reported with their unit index.
  const auto texts = quests::assemble(book, units, {"&a绿色文字", "参见", "普通"}, &refused);
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(refused[0].unit, 0u);
  EXPECT_NE(refused[0].problem.find("& 格式代码"), std::string::npos);
  EXPECT_EQ(refused[1].unit, 1u);
  EXPECT_EQ(*texts[0], std::vector<std::string>{"&aGreen&r text"});
  // Refusal works line by line, not by field: the first line of b falls back to English while the
  // second keeps its translation. Here texts is indexed by field, so texts[1] holds both lines of
  // b.
  EXPECT_EQ(*texts[1], (std::vector<std::string>{"See {other.key}", "普通"}));
  // One translation for three units cannot be matched by position, so assemble throws rather than
  // filling in part of the book.
  EXPECT_THROW(quests::assemble(book, units, {"x"}), std::invalid_argument);
}

namespace {

// Text fields sit among strings that must not be translated, such as filename, image and item. The
// first task has no title, so the only task field is tasks[1].title; the index counts tasks, not
// titles.
constexpr std::string_view kChapter =
    "{\n"
    "\tdefault_quest_shape: \"\"\n"
    "\tfilename: \"mining\"\n"
    "\tid: \"4B9D26E0087CD163\"\n"
    "\timages: [{\n"
    "\t\thover: [\"Join the &9Discord&r!\"]\n"
    "\t\timage: \"ftbchunks:textures/waypoint_default.png\"\n"
    "\t\twidth: 1.0d\n"
    "\t}]\n"
    "\tquests: [\n"
    "\t\t{\n"
    "\t\t\tdescription: [\n"
    "\t\t\t\t\"Dig &6down&r.\"\n"
    "\t\t\t\t\"{@pagebreak}\"\n"
    "\t\t\t\t\"Never straight down.\"\n"
    "\t\t\t]\n"
    "\t\t\tid: \"57F47BA495B27F83\"\n"
    "\t\t\trewards: [{ count: 8, id: \"4311F03D24305238\", item: \"minecraft:torch\", title: \"Torches\", type: \"item\" }]\n"
    "\t\t\tsubtitle: \"The first step\"\n"
    "\t\t\ttasks: [\n"
    "\t\t\t\t{\n"
    "\t\t\t\t\tid: \"39B72EA881F24AAE\"\n"
    "\t\t\t\t\titem: \"minecraft:cobblestone\"\n"
    "\t\t\t\t\ttype: \"item\"\n"
    "\t\t\t\t}\n"
    "\t\t\t\t{\n"
    "\t\t\t\t\tid: \"29308D4A6CE0C509\"\n"
    "\t\t\t\t\ttitle: \"Felt that\"\n"
    "\t\t\t\t\ttype: \"checkmark\"\n"
    "\t\t\t\t}\n"
    "\t\t\t]\n"
    "\t\t\ttitle: \"Mining\"\n"
    "\t\t\tx: -3.0d\n"
    "\t\t}\n"
    "\t]\n"
    "\tsubtitle: [\"Get rocks\"]\n"
    "\ttitle: \"&7Mining\"\n"
    "}\n";

// Writes four files that hold text and no lang directory, so the book is read as the inline
// layout. The tests that use it expect four writes.
void write_inline_book(const fs::path& dir) {
  write_file(dir / (kQ + "data.snbt"), "{\n\tgrid_scale: 0.5d\n\ttitle: \"My Pack\"\n\tversion: 13\n}\n");
  write_file(dir / (kQ + "chapter_groups.snbt"),
             "{\n\tchapter_groups: [\n\t\t{ id: \"22FB35B0FEF1343D\", title: \"Tools\" }\n"
             "\t\t{ id: \"1AC60211DE7427FC\", title: \"Storage\" }\n\t]\n}\n");
  write_file(dir / (kQ + "chapters/mining.snbt"), kChapter);
  write_file(dir / (kQ + "reward_tables/rare.snbt"),
             "{\n\tid: \"4D37FFAF33DF678A\"\n\tloot_size: 1\n\ttitle: \"&9Rare Reward\"\n\tuse_title: true\n}\n");
}

// Builds the expected file by editing the original, so whatever is not listed must stay identical.
// Pairs are applied in turn, each to the first match in the text as already edited, so a pattern
// must be specific enough to hit the right place first. A pattern that is missing fails the test
// but the rest are still applied.
std::string replaced(std::string text, const std::vector<std::pair<std::string, std::string>>& pairs) {
  for (const auto& [from, to] : pairs) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

TEST(Quests, InlineLayoutRewritesOnlyTheTextFields) {
  TempDir dir;
  write_inline_book(dir.path());
  const auto book = quests::read_quest_book(dir.path(), quests::disk_reader(dir.path()));
  ASSERT_EQ(book.layout, quests::Layout::kInline);
  // Within a chapter the order is fixed by the reader, not by the file: title comes first here
  // although it is the last key in kChapter. A list such as hover or description is one field,
  // however many lines it has.
  EXPECT_EQ(ids_of(book), (std::vector<std::string>{
                              "data.snbt:title",
                              "chapter_groups.snbt:chapter_groups[0].title",
                              "chapter_groups.snbt:chapter_groups[1].title",
                              "chapters/mining.snbt:title",
                              "chapters/mining.snbt:subtitle",
                              "chapters/mining.snbt:images[0].hover",
                              "chapters/mining.snbt:quests[0].title",
                              "chapters/mining.snbt:quests[0].subtitle",
                              "chapters/mining.snbt:quests[0].description",
                              "chapters/mining.snbt:quests[0].tasks[1].title",
                              "chapters/mining.snbt:quests[0].rewards[0].title",
                              "reward_tables/rare.snbt:title",
                          }));
  const auto units = quests::text_units(book);
  const auto writes = by_path(quests::files_to_write(book, quests::assemble(book, units, translate_all(units))));
  ASSERT_EQ(writes.size(), 4u);
  // Nine lines change from eight fields, since the description supplies two; its {@pagebreak} line
  // is not sent and stays as it is.
  EXPECT_EQ(writes.at(kQ + "chapters/mining.snbt"),
            replaced(std::string(kChapter), {{"\"Join the &9Discord&r!\"", "\"【Join the &9Discord&r!】\""},
                                             {"\"Dig &6down&r.\"", "\"【Dig &6down&r.】\""},
                                             {"\"Never straight down.\"", "\"【Never straight down.】\""},
                                             {"title: \"Torches\"", "title: \"【Torches】\""},
                                             {"\"The first step\"", "\"【The first step】\""},
                                             {"\"Felt that\"", "\"【Felt that】\""},
                                             {"title: \"Mining\"", "title: \"【Mining】\""},
                                             {"\"Get rocks\"", "\"【Get rocks】\""},
                                             {"\"&7Mining\"", "\"【&7Mining】\""}}));
  EXPECT_EQ(writes.at(kQ + "data.snbt"), "{\n\tgrid_scale: 0.5d\n\ttitle: \"【My Pack】\"\n\tversion: 13\n}\n");
  EXPECT_EQ(writes.at(kQ + "chapter_groups.snbt"),
            "{\n\tchapter_groups: [\n\t\t{ id: \"22FB35B0FEF1343D\", title: \"【Tools】\" }\n"
            "\t\t{ id: \"1AC60211DE7427FC\", title: \"【Storage】\" }\n\t]\n}\n");
}

// A file that does not read is named with its line and column, left out,
// and never written; the other files go on.
TEST(Quests, FilesThatDoNotReadAreLeftAlone) {
  TempDir dir;
  write_inline_book(dir.path());
  write_file(dir / (kQ + "chapters/broken.snbt"), "{\n\ttitle: \"Broken\n}\n");
  // Must exist before the book is read, as the error is logged during reading.
  LogCapture log;
  const auto book = quests::read_quest_book(dir.path(), quests::disk_reader(dir.path()));
  EXPECT_EQ(book.unreadable, std::vector<std::string>{kQ + "chapters/broken.snbt"});
  const auto errors = log.messages("ERROR");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("无法解析任务文件"), std::string::npos);
  // Positions count from 1 and a tab is one column: the tab is 1, title: covers 2 to 7, the space
  // is 8, so 9 is the opening quote. The error points to where the unclosed string starts, not to
  // where reading gave up.
  EXPECT_NE(errors[0].find("broken.snbt（第 2 行第 9 列）"), std::string::npos) << errors[0];
  const auto units = quests::text_units(book);
  const auto writes = by_path(quests::files_to_write(book, quests::assemble(book, units, translate_all(units))));
  EXPECT_EQ(writes.size(), 4u);
  EXPECT_FALSE(writes.contains(kQ + "chapters/broken.snbt"));

  // In the language-file layout, an author's zh_cn file that does not read
  // is not written over.
  TempDir lang;
  write_file(lang / (kQ + "lang/en_us.snbt"), "{\n\ta: \"A\"\n}\n");
  write_file(lang / (kQ + "lang/zh_cn.snbt"), "{\n\ta: [\n}\n");
  const auto lbook = quests::read_quest_book(lang.path(), quests::disk_reader(lang.path()));
  EXPECT_EQ(lbook.unreadable, std::vector<std::string>{kQ + "lang/zh_cn.snbt"});
  EXPECT_TRUE(quests::files_to_write(lbook, {}).empty());
}

// Run twice through the instance's record of changes: the second run reads
// the original English (never its own Chinese) and writes the same files.
TEST(Quests, InlineRewriteTwiceGivesTheSameFiles) {
  TempDir dir;
  write_inline_book(dir.path());
  const std::string original = read_file(dir / (kQ + "chapters/mining.snbt"));
  std::map<std::string, std::string> first;
  // Each run makes a new InstanceChanges, so the second can find the original English only through
  // what the first left behind, not through an object in memory.
  for (int run = 0; run < 2; ++run) {
    instance::InstanceChanges changes(dir.path());
    // The book reader takes its file contents through this function, in place of disk_reader,
    // which would hand the second run the Chinese already on disk. It holds changes by reference,
    // so changes must outlive it.
    const auto reader = [&changes](const std::string& rel) { return changes.read_original(rel); };
    const auto book = quests::read_quest_book(dir.path(), reader);
    const auto units = quests::text_units(book);
    for (const auto& u : units) EXPECT_EQ(u.english.find("【"), std::string::npos) << u.english;
    const auto writes = quests::files_to_write(book, quests::assemble(book, units, translate_all(units)));
    for (const auto& w : writes) ASSERT_TRUE(changes.write_file(w.relative, w.bytes));
    std::map<std::string, std::string> now;
    for (const auto& w : writes) now[w.relative] = read_file(dir / w.relative);
    if (run == 0) first = now;
    else EXPECT_EQ(now, first);
  }
  // Equal runs alone would also pass if nothing had been translated, so this checks that the first
  // run really changed the chapter.
  EXPECT_NE(first.at(kQ + "chapters/mining.snbt"), original);

  // A file the user changed after Varnel wrote it is read as new English.
  write_file(dir / (kQ + "data.snbt"), "{\n\ttitle: \"Renamed Pack\"\n}\n");
  instance::InstanceChanges changes(dir.path());
  const auto book = quests::read_quest_book(
      dir.path(), [&changes](const std::string& rel) { return changes.read_original(rel); });
  // The front field is the title from data.snbt, the file that is read first in this layout.
  EXPECT_EQ(book.fields.front().english, std::vector<std::string>{"Renamed Pack"});
}

TEST(Quests, NoQuestBook) {
  TempDir dir;
  // With no quest directory at all, reading must return an empty layout instead of throwing, and
  // the later step must accept that book and write nothing.
  const auto book = quests::read_quest_book(dir.path(), quests::disk_reader(dir.path()));
  EXPECT_EQ(book.layout, quests::Layout::kNone);
  EXPECT_TRUE(quests::files_to_write(book, {}).empty());
}
