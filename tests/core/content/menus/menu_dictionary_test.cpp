/*
 * Checks how menu dictionaries are read from .properties, .lang and .json files into ordered key
 * and text entries. A table of small inputs pins down the properties syntax, and further tests
 * cover refused input, the flattening of nested JSON, and how a file name gives the locale and the
 * reader to use. The last test turns to translations, whose line breaks and colour codes must
 * agree with the English text.
 */
#include "core/content/menus/menu_dictionary.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

using namespace varnel;
using namespace varnel::menu_dictionary;

namespace {

struct PropertiesCase {
  const char* name;
  std::string text;
  // Compared in order, so a row also fixes where a repeated key stays: a=1, b=2, a=3 gives a with
  // "3" ahead of b.
  Entries expected;
};

void PrintTo(const PropertiesCase& c, std::ostream* os) { *os << c.name; }

class PropertiesCases : public ::testing::TestWithParam<PropertiesCase> {};

// The properties syntax as java.util.Properties reads it.
const PropertiesCase kPropertiesCases[] = {
    {"separators", "a=1\nb:2\nc 3\nd = 4\ne\t:\t5\nf==6\n", {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}, {"e", "5"}, {"f", "=6"}}},
    {"comments_blank_lines_and_leading_space",
     "# comment\n! also\n\n   \n   menu.play = Play  \n#menu.quit=Quit\n",
     {{"menu.play", "Play  "}}},
    {"line_ends", "a=1\r\nb=2\rc=3", {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
    {"continuation_lines", "menu.text = First \\\n     second \\\\\nnext = x\\\n", {{"menu.text", "First second \\"}, {"next", "x"}}},
    {"escapes", "k\\ ey\\=1 = a\\tb\\nc\\u00e9\\uD83D\\uDE00\\q\\\\", {{"k ey=1", "a\tb\nc\xc3\xa9\xf0\x9f\x98\x80q\\"}}},
    {"later_text_wins_first_place", "a=1\nb=2\na=3\n", {{"a", "3"}, {"b", "2"}}},
    {"key_without_value", "lonely\nempty=\n", {{"lonely", ""}, {"empty", ""}}},
    {"utf8_text_as_it_is", "menu.play=Play \xe2\x96\xb6 &6Now\n", {{"menu.play", "Play \xe2\x96\xb6 &6Now"}}},
};

TEST_P(PropertiesCases, ReadLikeJava) { EXPECT_EQ(read_properties(GetParam().text), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(MenuDictionary, PropertiesCases, ::testing::ValuesIn(kPropertiesCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

TEST(MenuDictionary, MalformedFilesAreRefused) {
  // G is no hex digit; the bad escape refuses the whole file, not just its entry.
  EXPECT_THROW(read_properties("a=\\u12G4\n"), std::runtime_error);
  // The byte 0xFF cannot occur in UTF-8.
  EXPECT_THROW(read_properties("a=\xff\n"), std::runtime_error);
  // Valid JSON, but an array at the top has no keys to build entries from.
  EXPECT_THROW(read_json("[1, 2]"), std::runtime_error);
  EXPECT_THROW(read_json("{\"a\": "), std::runtime_error);
}

// Nested objects become dotted keys; only strings count.
TEST(MenuDictionary, JsonNestedObjectsMakeDottedKeys) {
  // The number, the list and the flag vanish without an error. A key already written with dots is
  // kept as it stands, beside those built from nesting.
  EXPECT_EQ(read_json(R"({"modpack": {"menu": {"play": "Play", "count": 3, "list": ["x"]}, "title": "Pack"},
                          "modpack.menu.quit": "Quit", "flag": true})"),
            (Entries{{"modpack.menu.play", "Play"}, {"modpack.title", "Pack"}, {"modpack.menu.quit", "Quit"}}));
  // A lone surrogate can be neither sent nor written: that entry is left out.
  EXPECT_EQ(read_json(R"({"a": "x\ud84d", "b\udc00": "y", "c": "\ud83d\ude00"})"),
            (Entries{{"c", "\xf0\x9f\x98\x80"}}));
}

TEST(MenuDictionary, FileNamesGiveLocaleAndFormat) {
  struct Case {
    const char* name;
    // Empty means the name is not accepted as a dictionary file; the format is then not compared.
    std::optional<std::string> locale;
    Format format = Format::kJson;
  };
  // Case, "-" and stray spaces are evened out, so "EN-US.JSON" gives en_us. The .lang ending uses
  // the properties reader.
  const Case cases[] = {{"en_us.json", "en_us"},
                        {"EN-US.JSON", "en_us"},
                        {" zh_cn .lang", "zh_cn", Format::kProperties},
                        {"zh_CN.properties", "zh_cn", Format::kProperties},
                        {"en_us.local", std::nullopt},
                        {"readme.txt", std::nullopt}};
  for (const Case& c : cases) {
    const std::optional<FileKind> kind = file_kind(c.name);
    // Has to stop on a mismatch: past the check below, both optionals are dereferenced.
    ASSERT_EQ(kind.has_value(), c.locale.has_value()) << c.name;
    if (!kind) continue;
    EXPECT_EQ(kind->locale, *c.locale) << c.name;
    EXPECT_EQ(kind->format, c.format) << c.name;
  }
}

// A text may hold line breaks; its translation must hold as many, and the
// codes must agree as for one-line menu texts.
TEST(MenuDictionary, LineBreaksMustMatch) {
  // An empty result means the two texts agree, so EXPECT_FALSE is the accepting case.
  EXPECT_FALSE(format_difference("&6Play\nNow", "&6开始\n游戏"));
  // The &6 code is kept here, so the lost line break alone must cause the refusal.
  EXPECT_TRUE(format_difference("&6Play\nNow", "&6开始游戏"));
  EXPECT_TRUE(format_difference("&6Play", "开始"));
}
