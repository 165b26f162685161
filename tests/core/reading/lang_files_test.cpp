/*
 * Exercises Minecraft language files from the name of an archive entry to the bytes written to
 * disk. Entry names are classified first. The readers then turn text into an ordered LangDict:
 * parse_dot_lang gives pairs that merge_pairs folds in, while the JSON readers build the table
 * directly. The writers turn such a table back into text, and the round-trip tests join both
 * halves. Two rules run through the cases: a repeated key keeps its first position but takes the
 * last value, and invalid text raises LangFileError instead of giving a partial table.
 */
#include "core/reading/lang_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "test_support.h"
#include "utils/text.h"

using namespace varnel;
using varnel::json::Value;
using varnel::testing::TempDir;
using varnel::testing::read_file;

namespace {

// Joins with text::kLineEnding, the ending the writers are expected to use, so expected texts
// don't hard-code one. For the lines "a" and "b" this gives a, ending, b, and one more ending if
// trailing is set.
std::string eol_joined(std::initializer_list<std::string_view> lines, bool trailing) {
  std::string out;
  bool first = true;
  for (auto l : lines) {
    if (!first) out += text::kLineEnding;
    first = false;
    out += l;
  }
  if (trailing) out += text::kLineEnding;
  return out;
}

// Gives the keys in the dictionary's own order, which is what the order tests compare.
std::vector<std::string> keys_of(const LangDict& d) {
  std::vector<std::string> out;
  for (const auto& [k, v] : d) out.emplace_back(k);
  return out;
}

}  // namespace

// ------------------------------------------------------------- entry tests ----

TEST(LangEntries, KindAndNamespace) {
  struct Case {
    const char* name;
    std::optional<std::string_view> kind;
    const char* ns;
  };
  // The two results follow different rules. The kind is found by searching the name in any letter
  // case, so "mylang/en_us.json" and a ".bak" suffix still match. The namespace is the segment
  // after the first one spelled exactly "assets": "x/assets/y/assets/z/..." gives y, while
  // "Assets/..." falls back to minecraft, as does "assets/" with nothing after it.
  const Case cases[] = {
      {"assets/examplemod/lang/en_us.json", kEnUsJson, "examplemod"},
      {"assets/ExampleMod/lang/EN_US.LANG", kEnUsLang, "ExampleMod"},
      {"Assets/examplemod/lang/en_us.json", kEnUsJson, "minecraft"},
      {"ASSETS/x/lang/zh_cn.json", kZhCnJson, "minecraft"},
      {"lang/en_us.json", kEnUsJson, "minecraft"},
      {"assets/x/lang/en_us.json.bak", kEnUsJson, "x"},
      {"data/x/lang/en_us.json", kEnUsJson, "minecraft"},
      {"mylang/en_us.json", kEnUsJson, "minecraft"},
      {"a//assets/./x/lang/zh_cn.json", kZhCnJson, "x"},
      {"assets/../lang/en_us.json", kEnUsJson, ".."},
      {"assets/lang/en_us.json", kEnUsJson, "lang"},
      {"assets/x/lang/zh_cn.lang", kZhCnLang, "x"},
      {"assets/x/lang/ZH_CN.Lang", kZhCnLang, "x"},
      {"assets", std::nullopt, "minecraft"},
      {"assets/", std::nullopt, "minecraft"},
      {"x/assets/y/assets/z/lang/en_us.lang", kEnUsLang, "y"},
      {"assets/x/lang/en_gb.json", std::nullopt, "x"},
      {"assets/x/lang/zh_tw.json", std::nullopt, "x"},
      {"assets/x/textures/a.png", std::nullopt, "x"},
      {"assets/x/lang/en_us.jsonlang/zh_cn.lang", kEnUsJson, "x"},  // first pattern in order wins
      {"", std::nullopt, "minecraft"},
      {"LaNg/en_us.json", kEnUsJson, "minecraft"},  // a folder name in any letter case, at the very start
      {"x/langs/en_us.json", std::nullopt, "minecraft"},
      {"lan/g/en_us.json", std::nullopt, "minecraft"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_mod_entry(c.name), c.kind) << c.name;
    EXPECT_EQ(namespace_from_entry_name(c.name), c.ns) << c.name;
  }
}

TEST(LangEntries, SegmentsDropEmptyAndDotPieces) {
  auto segs = entry_segments("a//assets/./x/lang/zh_cn.json");
  std::vector<std::string_view> expected{"a", "assets", "x", "lang", "zh_cn.json"};
  EXPECT_EQ(segs, expected);
  // ".." is kept as an ordinary segment and not resolved against the one before it.
  EXPECT_EQ(entry_segments("/.././/"), (std::vector<std::string_view>{".."}));
}

TEST(LangEntries, PackChineseEntryIsExactAndCaseSensitive) {
  struct Case {
    const char* name;
    bool expected;
  };
  // Stricter than classify_mod_entry: the last segment must be exactly zh_cn.json, and a segment
  // spelled exactly "assets" must come before it. The namespace and lang folders are not required,
  // as the second row shows.
  const Case cases[] = {
      {"assets/x/lang/zh_cn.json", true},
      {"extra/assets/zh_cn.json", true},
      {"a/./assets//x/lang/zh_cn.json", true},
      {"assets/x/lang/zh_CN.json", false},
      {"assets/x/lang/zh_cn.lang", false},
      {"zh_cn.json", false},
      {"Assets/x/lang/zh_cn.json", false},
      {"assets/x/lang/my_zh_cn.json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_pack_chinese_entry(c.name), c.expected) << c.name;
}

// ------------------------------------------------------------ .lang reader ----

TEST(DotLangReader, LineRules) {
  // A line is trimmed at its two ends and then split at its first "=", so spaces around the sign
  // survive: "key = value" gives "key " and " value". Lines that are blank, comments or without
  // "=" give no pair, while an empty key or an empty value still does.
  const std::string content =
      "key = value\n"
      "  # comment\n"
      "=empty key\n"
      "empty value=\n"
      "a=b=c\n"
      "no equals sign\n"
      "\n"
      "   \t\n"
      "esc=line\\nbreak\n"
      "crlf=yes\r\n"
      "\xE3\x80\x80wide=space\xE3\x80\x80\n"  // U+3000 is trimmed
      "zw\xE2\x80\x8B=kept\xE2\x80\x8B\n"      // U+200B is not whitespace
      "last=no newline";
  LangPairs pairs = parse_dot_lang(content);
  // Thirteen lines give nine pairs. The written \n stays a backslash and an n, because the reader
  // decodes no escapes.
  LangPairs expected{
      {"key ", " value"}, {"", "empty key"}, {"empty value", ""},     {"a", "b=c"},
      {"esc", "line\\nbreak"}, {"crlf", "yes"}, {"wide", "space"},
      {"zw\xE2\x80\x8B", "kept\xE2\x80\x8B"}, {"last", "no newline"},
  };
  EXPECT_EQ(pairs, expected);
}

// Only \n separates lines. The two carriage returns at the end go with the trimming, while those
// in the middle stay part of the value.
TEST(DotLangReader, CarriageReturnAloneDoesNotEndALine) {
  LangPairs pairs = parse_dot_lang("a=1\rb=2\rc=3\r\r");
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0].first, "a");
  EXPECT_EQ(pairs[0].second, "1\rb=2\rc=3");
}

TEST(DotLangReader, ByteOrderMarkDroppedAtStartOfEveryLine) {
  // The mark goes before the line is examined, so the third line still counts as a comment; inside
  // a value, as in d, it is kept. The literals are split after \xBF because a hex escape would
  // otherwise swallow a following a, b or 4 as further digits.
  LangPairs pairs = parse_dot_lang("\xEF\xBB\xBF" "a=1\n\xEF\xBB\xBF" "b=2\n\xEF\xBB\xBF#c=3\nd=\xEF\xBB\xBF" "4\n");
  LangPairs expected{{"a", "1"}, {"b", "2"}, {"d", "\xEF\xBB\xBF" "4"}};
  EXPECT_EQ(pairs, expected);
  // Only one mark per line is dropped.
  EXPECT_EQ(parse_dot_lang("\xEF\xBB\xBF\xEF\xBB\xBF" "k=v")[0].first, "\xEF\xBB\xBF" "k");
}

TEST(DotLangReader, InvalidUtf8AnywhereFailsTheWholeFile) {
  // The bad bytes stand in a last line, in a first line and in a comment: a comment is checked
  // too, and valid lines before or after don't save the file.
  for (std::string_view bad : {std::string_view("a=1\nb=2\nc=\xFF"), std::string_view("a=\xC3\x28\nb=2"),
                               std::string_view("a=\xED\xA0\x80"),  // encoded surrogate
                               std::string_view("#comment \xC0\xAF\nb=2")}) {
    EXPECT_THROW(parse_dot_lang(bad), LangFileError) << bad;
  }
  try {
    // The bad byte is on the third line, and the message must say so, counting from 1.
    parse_dot_lang("a=1\nb=2\nc=\xFF");
    FAIL();
  } catch (const LangFileError& e) {
    EXPECT_NE(std::string(e.what()).find("第 3 行"), std::string::npos) << e.what();
  }
}

TEST(DotLangReader, RepeatedKeyKeepsFirstPositionWhenStored) {
  LangDict d;
  // The third pair finds a already stored, so it replaces the value at position 0 instead of
  // adding an entry after b.
  merge_pairs(d, parse_dot_lang("a=1\nb=2\na=3\n"));
  EXPECT_EQ(keys_of(d), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(d.at("a"), Value("3"));
}

TEST(DotLangReader, OnlyCommentsGiveNoPair) {
  EXPECT_TRUE(parse_dot_lang("# a=1\n#b=2\n\n").empty());
  // Empty content is a valid .lang file without pairs, whereas the JSON reader refuses it.
  EXPECT_TRUE(parse_dot_lang("").empty());
}

// ------------------------------------------------------------- JSON reader ----

TEST(JsonLangReader, DuplicateKeysKeepFirstPositionAndLastValue) {
  LangDict d = parse_json_lang(R"({"a": "1", "b": "2", "a": "3"})");
  EXPECT_EQ(keys_of(d), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(d.at("a"), Value("3"));
}

TEST(JsonLangReader, AcceptsOneByteOrderMarkAndEmptyObject) {
  // The mark is accepted only as the very first bytes. A second mark, or one after whitespace, is
  // among the refused texts below.
  EXPECT_EQ(parse_json_lang("\xEF\xBB\xBF{\"k\": \"v\"}").at("k"), Value("v"));
  EXPECT_TRUE(parse_json_lang("{}").empty());
  EXPECT_TRUE(parse_json_lang(" \r\n\t{ } \r\n").empty());
}

TEST(JsonLangReader, FailuresYieldNothing) {
  // The text must be a single object and nothing after it. Several rows begin with a complete
  // entry or object, so a reader that returned what it had so far would be caught.
  const std::string_view bad[] = {
      "\xEF\xBB\xBF\xEF\xBB\xBF{}",  // two byte-order marks
      "[\"a\"]",                     // array at top level
      "\"text\"",
      "42",
      "null",
      "true",
      "{} {}",                       // trailing data
      "{\"a\": \"1\"}x",
      "{\"a\": \"tab\there\"}",      // raw control character
      "{\"a\": \"\xFF\"}",           // invalid UTF-8
      "{\"a\": \"1\",}",
      "",
      "{\"a\": \"1\"",               // truncated
      " \xEF\xBB\xBF{}",             // mark after whitespace
  };
  for (auto text : bad) EXPECT_THROW(parse_json_lang(text), LangFileError) << text;
}

// The lenient fallback: each accepted form with the exact table it gives and
// where the text first leaves strict JSON, and each form still refused.
TEST(JsonLangReader, LenientFallbackTable) {
  // A row with a table must be refused by the strict reader and accepted by the lenient one; a row
  // without a table must be refused by both.
  struct Case {
    std::string_view text;
    std::optional<std::string_view> table;  // compact JSON of the table; nothing: refused
    // Both count from 1. They stay 0 in the refused rows, where they are not looked at.
    std::size_t line = 0, column = 0;       // the first non-strict spot
  };
  const Case cases[] = {
      {"// header\n{\"a\": \"1\"}", R"({"a":"1"})", 1, 1},
      {"{\n  \"a\": \"1\", # note\n  \"b\": \"2\"\n}", R"({"a":"1","b":"2"})", 2, 13},
      {"{\"a\": /* x */ \"1\"}", R"({"a":"1"})", 1, 7},
      {R"({'a': 'it\'s "q"'})", R"({"a":"it's \"q\""})", 1, 2},
      {"{\"a\": \"it\\'s\"}", R"({"a":"it's"})", 1, 10},
      {"{a.b: 1, b: true, c: null, d: word, e: 1.5e}", R"({"a.b":1,"b":true,"c":null,"d":"word","e":"1.5e"})",
       1, 2},
      {"{\"a\" = \"1\", \"b\" => \"2\"}", R"({"a":"1","b":"2"})", 1, 6},
      {"{\"a\": \"1\"; \"b\": \"2\"}", R"({"a":"1","b":"2"})", 1, 10},
      {"{\"a\": \"1\",}", R"({"a":"1"})", 1, 10},
      {"{\"a\": \"1\";\n}", R"({"a":"1"})", 1, 10},
      // repeated names: last value, first position
      {"{\"a\": \"1\", \"b\": \"2\", \"a\": \"3\" // again\n}", R"({"a":"3","b":"2"})", 1, 31},
      {"{\"x\": {'y': 'z',}, \"n\": [1, 'two', false]}", R"({"x":{"y":"z"},"n":[1,"two",false]})", 1, 8},
      // columns count characters; the trailing comma comes before the comment
      {"{\"键\": \"值\", // 注释\n}", R"({"键":"值"})", 1, 10},
      {"\xEF\xBB\xBF# c\n{}", "{}", 1, 1},
      {"{\"a\": \"1\"} // end", R"({"a":"1"})", 1, 12},
      // still refused
      {"// c\n[\"a\"]", std::nullopt},
      {"// c\n\"a\"", std::nullopt},
      {"{\"a\": \"1\"} // c\nx", std::nullopt},
      {"{\"a\": \"1\"} {\"b\": \"2\"}", std::nullopt},
      {"{'a': 'x}", std::nullopt},
      {"{\"a\": \"1\" /* c }", std::nullopt},
      {"{\"a\": \"\xFF\" // c\n}", std::nullopt},
      {"# \xFF\n{}", std::nullopt},
      {"{\"a\": \"1\",,}", std::nullopt},
      {"{\"a\" \"1\"}", std::nullopt},
      {"{: \"1\"}", std::nullopt},
      {"{\"a\": [1,]}", std::nullopt},
      {"{\"a\": \"tab\there\", # c\n}", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    if (!c.table) {
      // The failure is the strict reading's, word for word.
      std::string strict_message;
      // Records the strict reader's message first. If that reader accepted the text, the message
      // would stay empty and the assertion after this block would end the test.
      try {
        parse_json_lang(c.text);
      } catch (const LangFileError& e) {
        strict_message = e.what();
      }
      ASSERT_FALSE(strict_message.empty());
      try {
        // Asking for leniency must not change the error a user sees when the text can't be rescued
        // either.
        read_json_lang(c.text, true);
        ADD_FAILURE() << "accepted";
      } catch (const LangFileError& e) {
        EXPECT_EQ(e.what(), strict_message);
      }
      continue;
    }
    EXPECT_THROW(parse_json_lang(c.text), LangFileError);
    // The fallback has to be asked for: with false, this call refuses what the next one accepts.
    EXPECT_THROW(read_json_lang(c.text, false), LangFileError);
    JsonLangRead read = read_json_lang(c.text, true);
    EXPECT_EQ(json::to_compact_text(Value(read.table)), *c.table);
    // lenient_at is set only when the fallback was needed, and it must be checked before it is
    // dereferenced.
    ASSERT_TRUE(read.lenient_at);
    EXPECT_EQ(*read.lenient_at, (json::TextPosition{c.line, c.column}));
  }
}

// Comment and assignment characters inside strings are plain text. A file that is already strict
// gives the same table and no position, whether leniency is allowed or not.
TEST(JsonLangReader, StrictFilesAreNotMarkedLenient) {
  for (bool lenient : {false, true}) {
    JsonLangRead read = read_json_lang("{\"a\": \"//\", \"b#\": [1, \"=\"]}", lenient);
    EXPECT_EQ(json::to_compact_text(Value(read.table)), R"({"a":"//","b#":[1,"="]})");
    EXPECT_FALSE(read.lenient_at);
  }
}

TEST(JsonLangReader, NonStringValuesAreKeptUnchanged) {
  LangDict d = parse_json_lang(R"({"n": 1.50, "t": true, "z": null, "a": ["x", 2], "o": {"p": "q"}})");
  // A number keeps its source text, so the trailing zero of 1.50 is not lost when the table is
  // written again.
  EXPECT_EQ(d.at("n").as_number().text, "1.50");
  EXPECT_EQ(d.at("t"), Value(true));
  EXPECT_TRUE(d.at("z").is_null());
  EXPECT_TRUE(d.at("a").is_array());
  EXPECT_TRUE(d.at("o").is_object());
}

TEST(JsonLangReader, LargeTableKeepsOrder) {
  // 100,000 keys: with hashed lookup this is a fraction of a second; a
  // quadratic reader would run for minutes.
  std::string text = "{";
  for (int i = 0; i < 100000; ++i) {
    if (i) text += ",";
    text += "\"item.mod.k" + std::to_string(i) + "\": \"Text " + std::to_string(i) + "\"";
  }
  // Repeats a key from near the start after all the others. The size must stay 100,000, the last
  // entry must still be k99999, and position 5 must hold the new value.
  text += ",\"item.mod.k5\": \"again\"}";
  LangDict d = parse_json_lang(text);
  ASSERT_EQ(d.size(), 100000u);
  EXPECT_EQ(d.entry(0).first, "item.mod.k0");
  EXPECT_EQ(d.entry(99999).first, "item.mod.k99999");
  EXPECT_EQ(d.entry(5).second, Value("again"));
}

// ----------------------------------------------------------------- writers ----

TEST(LangWriters, JsonTextForm) {
  LangDict d;
  d.set("b.key", Value("中文"));
  // Mixes characters that JSON requires to be escaped (line break, 0x1F, quote, backslash, tab)
  // with two that it allows as they are: 0x7F and U+2028. The expected text shows the last two
  // unchanged.
  d.set("a.key", Value("x\ny\x1f\"\\\t\x7f\xE2\x80\xA8"));
  d.set("n", Value(json::Number{"42"}));
  d.set("arr", Value(json::Array{Value("a"), Value(json::Object{{"k", Value(true)}})}));
  d.set("empty", Value(json::Array{}));
  // Nesting adds four spaces per level, while empty containers stay on one line. There is no line
  // ending after the closing brace.
  const std::string expected = eol_joined(
      {
          "{",
          "    \"b.key\": \"中文\",",
          "    \"a.key\": \"x\\ny\\u001f\\\"\\\\\\t\x7f\xE2\x80\xA8\",",
          "    \"n\": 42,",
          "    \"arr\": [",
          "        \"a\",",
          "        {",
          "            \"k\": true",
          "        }",
          "    ],",
          "    \"empty\": []",
          "}",
      },
      false);
  EXPECT_EQ(json_lang_text(d), expected);
  EXPECT_EQ(json_lang_text(LangDict{}), "{}");
}

TEST(LangWriters, JsonRoundTripKeepsEveryValue) {
  const std::string source = R"({"a": "中\n", "n": 1.50e3, "t": false, "z": null, "arr": ["x", [], {}], "o": {"p": {"q": 1}}})";
  LangDict d = parse_json_lang(source);
  // Compares tables and not texts, because the writer lays the file out anew. The number 1.50e3
  // and the empty containers must survive the trip.
  EXPECT_EQ(parse_json_lang(json_lang_text(d)), d);
}

TEST(LangWriters, DotLangTextForm) {
  LangDict d;
  // A line break inside a value would start a new line in the file, so it is written as a
  // backslash and an n. The expected text shows a lone carriage return and a line break in a key
  // going out unchanged.
  d.set("k", Value("x\ny"));
  d.set("cr", Value("a\rb"));
  d.set("odd=key#", Value("=#\\n"));
  d.set("multi\nline", Value(""));
  d.set("num", Value(json::Number{"42"}));
  d.set("flag", Value(true));
  d.set("none", Value(nullptr));
  // Values that are not strings are written as compact JSON on one line, so the line break inside
  // the array appears in its escaped form.
  d.set("list", Value(json::Array{Value("a"), Value("b\nc")}));
  d.set("obj", Value(json::Object{{"p", Value(1)}}));
  const std::string expected = eol_joined(
      {
          "# Generated by Varnel Pro",
          "k=x\\ny",
          "cr=a\rb",
          "odd=key#==#\\n",
          "multi\nline=",
          "num=42",
          "flag=true",
          "none=null",
          R"(list=["a","b\nc"])",
          R"(obj={"p":1})",
      },
      true);
  EXPECT_EQ(dot_lang_text(d), expected);
  // An empty table still gives the header line, unlike the JSON writer's bare "{}".
  EXPECT_EQ(dot_lang_text(LangDict{}), eol_joined({"# Generated by Varnel Pro"}, true));
}

// Every text is quoted exactly as the JSON writer quotes it, whether it
// needs escapes or not, and fails where that writer fails. The append forms
// add the same bytes after what the buffer holds.
TEST(LangWriters, TextsQuotedAsTheJsonWriterQuotesThem) {
  // Covers the edges of UTF-8: F4 8F BF BF is U+10FFFF, the highest code point, and F4 90 80 80
  // lies just above it. The stray byte, the cut sequence, the overlong form and the surrogate must
  // be refused as well.
  const std::string texts[] = {
      "",          "plain ascii text",   "中文文本",        "emoji \xF0\x9F\x98\x80 ok", "del\x7f",
      "ls\xE2\x80\xA8", "quote\" inside",  "back\\slash",    "tab\tand\nnewline",          "\x1f",
      "bad \xff byte",   "cut \xE4\xB8",      "overlong \xC0\x80", "surrogate \xED\xA0\x80",   "max \xF4\x8F\xBF\xBF",
      "above \xF4\x90\x80\x80",
  };
  for (const std::string& t : texts) {
    SCOPED_TRACE(::testing::PrintToString(t));
    // Runs each text once as a value and once as a key, since both are quoted on output.
    for (const bool as_key : {false, true}) {
      LangDict d;
      d.set(as_key ? t : "k", Value(as_key ? "v" : t));
      std::string quoted;
      bool encodable = true;
      try {
        // append_quoted serves as the reference: it supplies the expected quoting, and its
        // exception decides which branch the writer is held to.
        json::append_quoted(quoted, t);
      } catch (const json::EncodeError&) {
        encodable = false;
      }
      if (!encodable) {
        // (A key that is not UTF-8 cannot even be named in the message; keys
        // read from files always are.)
        if (as_key) EXPECT_ANY_THROW(json_lang_text(d));
        else EXPECT_THROW(json_lang_text(d), LangFileError);
        continue;
      }
      const std::string line = as_key ? quoted + ": \"v\"" : "\"k\": " + quoted;
      EXPECT_EQ(json_lang_text(d), eol_joined({"{", "    " + line, "}"}, false));
      // The buffer starts with other text, which shows that the append form extends it and doesn't
      // clear or overwrite it.
      std::string appended = "before";
      append_json_lang_text(appended, d);
      EXPECT_EQ(appended, "before" + json_lang_text(d));
    }
  }
  LangDict d;
  d.set("k", Value("x\ny"));
  std::string appended = "before";
  append_dot_lang_text(appended, d);
  EXPECT_EQ(appended, "before" + dot_lang_text(d));
}

TEST(LangWriters, WriteFilesAndReadThemBack) {
  TempDir dir;
  LangDict d;
  d.set("item.x", Value("物品"));
  d.set("item.y", Value("line\nbreak"));
  write_json_lang(dir / "zh_cn.json", d);
  write_dot_lang(dir / "zh_cn.lang", d);
  EXPECT_EQ(parse_json_lang(read_file(dir / "zh_cn.json")), d);
  LangDict from_lang;
  merge_pairs(from_lang, parse_dot_lang(read_file(dir / "zh_cn.lang")));
  EXPECT_EQ(from_lang.at("item.x"), Value("物品"));
  // The two formats differ here: JSON gives back the line break, while .lang gives back the
  // backslash and the n that the writer put in its place.
  EXPECT_EQ(from_lang.at("item.y"), Value("line\\nbreak"));  // no escape is read back
  // Writing replaces an existing file completely.
  write_json_lang(dir / "zh_cn.json", LangDict{});
  EXPECT_EQ(read_file(dir / "zh_cn.json"), "{}");
}

TEST(LangWriters, FailuresAreLangFileErrors) {
  TempDir dir;
  LangDict d;
  d.set("k", Value("v"));
  // The writers don't create a missing parent folder, and the failed open must surface as the same
  // error type as bad content.
  EXPECT_THROW(write_json_lang(dir / "missing" / "zh_cn.json", d), LangFileError);
  EXPECT_THROW(write_dot_lang(dir / "missing" / "zh_cn.lang", d), LangFileError);

  // A lone surrogate escape is read, but cannot be written as UTF-8.
  LangDict lone = parse_json_lang(R"({"a": "ok", "k": "x\ud800y"})");
  EXPECT_THROW(write_json_lang(dir / "a.json", lone), LangFileError);
  EXPECT_THROW(write_dot_lang(dir / "a.lang", lone), LangFileError);
  LangDict lone_key = parse_json_lang(R"({"\udc00": "v"})");
  EXPECT_THROW(json_lang_text(lone_key), LangFileError);
  EXPECT_THROW(dot_lang_text(lone_key), LangFileError);
  // The same holds for a string inside an array, which both writers reach only while turning the
  // value into JSON text.
  LangDict nested = parse_json_lang(R"({"k": ["\ud800"]})");
  EXPECT_THROW(json_lang_text(nested), LangFileError);
  EXPECT_THROW(dot_lang_text(nested), LangFileError);
  // A failed write must not leave an empty or half-written file behind that a later step could
  // pick up.
  EXPECT_FALSE(std::filesystem::exists(dir / "a.json"));
}

TEST(LangMerge, DictMergeReplacesInPlaceAndAppends) {
  LangDict into = parse_json_lang(R"({"a": "1", "b": "2"})");
  LangDict from = parse_json_lang(R"({"c": "3", "a": "9"})");
  // The order of into decides: a is replaced at position 0, b stays, and c is new and goes to the
  // end, although c comes first in from.
  merge_dict(into, from);
  EXPECT_EQ(keys_of(into), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(into.at("a"), Value("9"));
  LangDict moved;
  // from still holds both entries here, since the first merge took it as an lvalue. Merged into an
  // empty table, its own order c, a is kept. It must not be used after this move.
  merge_dict(moved, std::move(from));
  EXPECT_EQ(keys_of(moved), (std::vector<std::string>{"c", "a"}));
}
