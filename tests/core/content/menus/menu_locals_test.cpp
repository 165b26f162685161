/*
 * Checks the line-based .local menu files: parsing into lines, writing them back, and judging
 * translated values. The file cases parse the bytes, compare the entries, then write the file once
 * unchanged and once with each value in angle brackets, so a byte lost outside the values shows
 * up. The remaining tests work on single values: which codes and placeholders a translation must
 * keep, which values hold words at all, and how outer white space is split off.
 */
#include "core/content/menus/menu_locals.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

using namespace varnel;
namespace ml = varnel::menu_locals;

namespace {

struct LocalCase {
  const char* name;
  std::string bytes;
  // Keys and values as FancyMenu reads them, in file order.
  std::vector<std::pair<std::string, std::string>> entries;
  // The file with every value replaced by "<" + value + ">".
  std::string rewritten;
};

// Makes one slot per line of the file, not per entry, because write() matches replacements to
// lines by position. An empty slot leaves its line as it was, so comments and blank lines need one
// too.
std::vector<std::optional<std::string>> bracketed(const ml::LocalFile& f) {
  std::vector<std::optional<std::string>> out;
  for (const ml::Line& l : f.lines) {
    if (l.entry) out.push_back("<" + std::string(l.value()) + ">");
    else out.push_back(std::nullopt);
  }
  return out;
}

class LocalFileCases : public ::testing::TestWithParam<LocalCase> {};

// Every file reads as FancyMenu reads it and writes back byte for byte;
// replaced values change nothing else of the file.
TEST_P(LocalFileCases, ReadsLikeFancyMenuAndKeepsEveryOtherByte) {
  const LocalCase& c = GetParam();
  const ml::LocalFile f = ml::parse(c.bytes);
  std::vector<std::pair<std::string, std::string>> entries;
  for (const ml::Line& l : f.lines)
    if (l.entry) entries.emplace_back(l.key, std::string(l.value()));
  EXPECT_EQ(entries, c.entries);
  // An empty list of replacements means that no line changes, so the output must equal the input,
  // including line ends and a byte order mark.
  EXPECT_EQ(ml::write(f, {}), c.bytes);
  EXPECT_EQ(ml::write(f, bracketed(f)), c.rewritten);
}

// The first "=" ends the key, so "menu.math = 1 + 1 = 2" has the value "1 + 1 = 2". A line
// starting with "#" is no entry even if it contains "=", and neither is "=orphan", which has no
// key. The byte order mark literal is split before "a=One" because a hex escape takes in every hex
// digit that follows, and "a" is one.
INSTANTIATE_TEST_SUITE_P(
    MenuLocals, LocalFileCases,
    ::testing::Values(
        LocalCase{"comments_and_blank_lines",
                  "# Main menu\n\n// buttons\nmenu.play=Play\n#menu.old = Old = text\nnot an entry\n",
                  {{"menu.play", "Play"}},
                  "# Main menu\n\n// buttons\nmenu.play=<Play>\n#menu.old = Old = text\nnot an entry\n"},
        LocalCase{"equals_inside_values", "menu.math = 1 + 1 = 2\n", {{"menu.math", "1 + 1 = 2"}},
                  "menu.math = <1 + 1 = 2>\n"},
        // Spaces inside the key are dropped, one space after "=" is not part
        // of the value, a second one and trailing spaces are.
        LocalCase{"spaces_around_equals", "  menu . quit  =  Quit  \n", {{"menu.quit", " Quit  "}},
                  "  menu . quit  = < Quit  >\n"},
        LocalCase{"crlf", "a=One\r\nb=Two\r\n", {{"a", "One"}, {"b", "Two"}}, "a=<One>\r\nb=<Two>\r\n"},
        LocalCase{"lone_cr_and_no_last_line_end", "a=One\rb=Two", {{"a", "One"}, {"b", "Two"}}, "a=<One>\rb=<Two>"},
        LocalCase{"byte_order_mark", "\xEF\xBB\xBF" "a=One\n", {{"a", "One"}}, "\xEF\xBB\xBF" "a=<One>\n"},
        LocalCase{"empty_value_and_empty_key", "a=\n=orphan\n", {{"a", ""}}, "a=<>\n=orphan\n"}),
    [](const ::testing::TestParamInfo<LocalCase>& info) { return std::string(info.param.name); });

// What a menu text must keep in its translation.
struct CheckCase {
  const char* english;
  const char* translation;
  bool accepted;
};

class MenuTextCheck : public ::testing::TestWithParam<CheckCase> {};

TEST_P(MenuTextCheck, KeepsCodesAndPlaceholders) {
  const CheckCase& c = GetParam();
  const auto problem = ml::format_difference(c.english, c.translation);
  // The result holds a problem or nothing, so it is negated to compare with accepted. On failure
  // the message shows the reported problem.
  EXPECT_EQ(!problem.has_value(), c.accepted) << problem.value_or("(accepted)");
}

// Each refused row breaks one rule. In the nested placeholder the "}" inside quotes must not end
// it early, or the shorter placeholder in the translation could pass as equal. In the last two
// rows the translation adds a line break the English lacks, and a lone carriage return counts as
// one.
INSTANTIATE_TEST_SUITE_P(
    MenuLocals, MenuTextCheck,
    ::testing::Values(
        CheckCase{"&6Play &rnow", "&6开始&r游戏", true},
        CheckCase{"&6Play &rnow", "开始游戏", false},
        CheckCase{"§lBold§r text", "§l粗体§r文字", true},
        CheckCase{"§lBold§r text", "§r粗体§l文字", false},  // § codes keep their order
        CheckCase{"Welcome, %playername%!", "欢迎，%playername%！", true},
        CheckCase{"Welcome, %playername%!", "欢迎，玩家！", false},
        CheckCase{"Line one%n%Line two", "第一行%n%第二行", true},
        CheckCase{"Line one%n%Line two", "第一行第二行", false},
        CheckCase{"Version {\"placeholder\":\"mcversion\"}", "版本 {\"placeholder\":\"mcversion\"}", true},
        CheckCase{"Hi {\"placeholder\":\"playername\",\"values\":{\"x\":\"}\"}}", "你好 {\"placeholder\":\"playername\"}",
                  false},
        CheckCase{"%s players online", "%s 名玩家在线", true},
        CheckCase{"Loaded {} mods", "已加载模组", false},
        CheckCase{"Play", "开始\n游戏", false},
        CheckCase{"Play", "开始\r游戏", false}));

TEST(MenuLocals, OnlyValuesWithWordsAreTranslated) {
  EXPECT_TRUE(ml::has_text_to_translate("Play"));
  EXPECT_TRUE(ml::has_text_to_translate("&6开始"));
  EXPECT_FALSE(ml::has_text_to_translate("%version%"));
  // Without the codes and the placeholder only " - 1.0" is left, which has no letters.
  EXPECT_FALSE(ml::has_text_to_translate("&6§l{\"placeholder\":\"mcversion\"} - 1.0"));
  EXPECT_FALSE(ml::has_text_to_translate("   "));
}

// Joining before, text and after gives the value back unchanged, so the outer spaces can be put
// around the translation again; the space between the words stays in text.
TEST(MenuLocals, ValuesAreSentWithoutTheWhiteSpaceAroundThem) {
  const ml::ValueParts p = ml::split_value("  Play now ");
  EXPECT_EQ(p.before, "  ");
  EXPECT_EQ(p.text, "Play now");
  EXPECT_EQ(p.after, " ");
}

}  // namespace
