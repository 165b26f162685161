/*
 * Pins down the JSON reader and writers, the text helpers and the ordered map that keeps keys in
 * insertion order. The JSON tests parse a text or build a Value by hand, then compare its parts or
 * its written form byte for byte. The map tests aim at what growth, copying, moving and erasing
 * could break: the order, the index and the storage of the keys.
 */
#include "utils/json.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "utils/text.h"

using namespace varnel;
using varnel::json::Value;

TEST(Json, KeepsMemberOrderAndReplacesRepeatedKeysInPlace) {
  Value v = json::parse(R"({"a": "1", "b": "2", "a": "3"})");
  const auto& o = v.as_object();
  // Three members are read but two remain: the second "a" overwrites the value at position 0 and
  // does not move behind "b".
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(o.entry(0).first, "a");
  EXPECT_EQ(o.entry(0).second.as_string(), "3");
  EXPECT_EQ(o.entry(1).first, "b");
}

TEST(Json, RejectsWhatRfc8259Rejects) {
  // Backslashes are doubled where the JSON text itself needs one. The last entry is an escape with
  // two hex digits where four are required.
  const char* bad[] = {
      "",                       // nothing
      "{} x",                   // trailing data
      "{\"a\": \"x\ny\"}",      // raw control character in a string
      "\xEF\xBB\xBF{}",         // a byte-order mark is not JSON
      "{\"a\": \"\xC3\x28\"}",  // invalid UTF-8
      "{\"a\": \"\xED\xA0\x80\"}",  // encoded surrogate is invalid UTF-8
      "{\"a\": 01}",            // leading zero
      "{\"a\": 1.}",            // bare fraction dot
      "{\"a\": .5}",
      "{\"a\": NaN}",
      "{'a': 1}",
      "{\"a\": 1,}",            // trailing comma
      "[1,]",
      "{\"a\" 1}",
      "\"\\x\"",               // unknown escape
      "{\"a\": \"\\u12\"}",
  };
  for (const char* text : bad) {
    EXPECT_THROW(json::parse(text), json::ParseError) << text;
  }
}

TEST(Json, DecodesEscapesAndSurrogatePairs) {
  // The raw string hands the escapes to the parser undecoded. The pair d83d de00 gives 0x10000 +
  // 0x3D * 0x400 + 0x200 = 0x1F600, which is F0 9F 98 80 in UTF-8.
  Value v = json::parse(R"(["\u4e2d\n\"\\\/", "\ud83d\ude00", "\u00e9"])");
  const auto& a = v.as_array();
  EXPECT_EQ(a[0].as_string(), "中\n\"\\/");
  EXPECT_EQ(a[1].as_string(), "\xF0\x9F\x98\x80");
  EXPECT_EQ(a[2].as_string(), "é");
}

TEST(Json, LoneSurrogateIsReadButRefusedByTheFileWriter) {
  // Written as an escape, half a pair is accepted, although the same code point as raw bytes is
  // refused above. It has no valid UTF-8 form, so the error comes when writing.
  Value v = json::parse(R"({"k": "a\ud800b"})");
  EXPECT_THROW(json::to_pretty_text(v, "\n"), json::EncodeError);
  // Where an escape is acceptable (request bodies), it is written back as one.
  EXPECT_EQ(json::to_compact_text(v, json::SurrogatePolicy::kEscape), R"({"k":"a\ud800b"})");
}

TEST(Json, PrettyTextForm) {
  json::Object inner{{"x", Value(1)}, {"y", Value(json::Array{Value("a"), Value(true)})}};
  // Only 0x1f must be escaped here; 0x7f and U+2028 (E2 80 A8) go out as raw bytes. The number
  // keeps its spelling 1.50e3.
  json::Object root{{"s", Value("中文\x1f\x7f\xE2\x80\xA8")},
                    {"n", Value(json::Number{"1.50e3"})},
                    {"o", Value(inner)},
                    {"e", Value(json::Object{})},
                    {"z", Value(json::Array{})},
                    {"nul", Value(nullptr)}};
  EXPECT_EQ(json::to_pretty_text(Value(root), "\n"),
            "{\n"
            "    \"s\": \"中文\\u001f\x7f\xE2\x80\xA8\",\n"
            "    \"n\": 1.50e3,\n"
            "    \"o\": {\n"
            "        \"x\": 1,\n"
            "        \"y\": [\n"
            "            \"a\",\n"
            "            true\n"
            "        ]\n"
            "    },\n"
            "    \"e\": {},\n"
            "    \"z\": [],\n"
            "    \"nul\": null\n"
            "}");
  EXPECT_EQ(json::to_pretty_text(Value(json::Object{}), "\r\n"), "{}");
}

TEST(Json, PrettyTextWithAnotherIndent) {
  // Book files are written with two spaces a level, as their authors write them.
  json::Object root{{"a", Value(json::Array{Value(json::Object{{"b", Value("c")}})})}, {"d", Value(1)}};
  // The given line ending is used at each break, and none follows the last brace.
  EXPECT_EQ(json::to_pretty_text(Value(root), "\r\n", 2),
            "{\r\n"
            "  \"a\": [\r\n"
            "    {\r\n"
            "      \"b\": \"c\"\r\n"
            "    }\r\n"
            "  ],\r\n"
            "  \"d\": 1\r\n"
            "}");
}

TEST(Json, QuotesControlCharactersInLowerCaseHex) {
  EXPECT_EQ(json::quoted("\x1b\b\f\n\r\t\"\\"), R"("\u001b\b\f\n\r\t\"\\")");
}

TEST(Json, NumbersRoundTripAsWritten) {
  // Numbers are kept as their source text. The last one does not fit 64 bits, and a double would
  // lose its digits.
  Value v = json::parse(R"([1.0, -0, 1E+2, 12345678901234567890123])");
  EXPECT_EQ(json::to_compact_text(v), "[1.0,-0,1E+2,12345678901234567890123]");
  // A fraction of zero still counts as an integer, while 1.5 yields no value instead of a rounded
  // one.
  EXPECT_EQ(json::parse("15.0").as_integer(), 15);
  EXPECT_FALSE(json::parse("1.5").as_integer().has_value());
  EXPECT_EQ(json::parse("2.5").as_double(), 2.5);
  // 1e-400 is too small for a double and becomes 0, which counts as empty; 1e400 is too large but
  // certainly not zero.
  EXPECT_TRUE(json::parse("1e-400").is_json_empty());
  EXPECT_FALSE(json::parse("1e400").is_json_empty());
}

TEST(Json, JsonEmptyValues) {
  for (const char* t : {"0", "0.0", "false", "null", "[]", "{}", "\"\""})
    EXPECT_TRUE(json::parse(t).is_json_empty()) << t;
  // Emptiness is not looked for inside: an array holding 0 and a string holding a blank are both
  // non-empty.
  for (const char* t : {"1", "true", "[0]", "{\"a\":1}", "\" \""})
    EXPECT_FALSE(json::parse(t).is_json_empty()) << t;
}

TEST(Json, DeepNestingFailsInsteadOfCrashing) {
  std::string deep(100000, '[');
  // The text is unclosed, so an error is due anyway; what matters is that the parser reports it
  // before the nesting exhausts the stack.
  EXPECT_THROW(json::parse(deep), json::ParseError);
}

TEST(Text, WhitespaceIsExactlyTheTwentyNineCharacters) {
  int count = 0;
  // Walks every code point up to 0x10FFFF, so one character too many or too few changes the count.
  for (char32_t c = 0; c < 0x110000; ++c) count += text::is_whitespace(c) ? 1 : 0;
  EXPECT_EQ(count, 29);
  EXPECT_FALSE(text::is_whitespace(0x200B));
  EXPECT_FALSE(text::is_whitespace(0xFEFF));
  EXPECT_TRUE(text::is_whitespace(0x3000));
  EXPECT_TRUE(text::is_whitespace(0x1C));
}

TEST(Text, TrimAndBlank) {
  // Trimming goes by characters: U+3000 takes three bytes at the front and U+0085 two at the end.
  // The blank between a and b stays.
  EXPECT_EQ(text::trim("\xE3\x80\x80 a b\t\xC2\x85"), "a b");
  EXPECT_TRUE(text::is_blank("   "));
  EXPECT_TRUE(text::is_blank("\xE3\x80\x80"));
  EXPECT_FALSE(text::is_blank("\xE2\x80\x8B"));  // U+200B
  // Three characters, not bytes: 3 + 3 + 1 makes 7 bytes.
  EXPECT_EQ(text::prefix_chars("中文abc", 3), "中文a");
}

TEST(OrderedMap, KeepsOrderThroughGrowthCopiesAndErase) {
  OrderedMap<int> m;
  for (int i = 0; i < 5000; ++i) m.set("k" + std::to_string(i), i);
  m.set("k17", -17);  // replaced in place
  ASSERT_EQ(m.size(), 5000u);
  EXPECT_EQ(m.entry(17).first, "k17");
  EXPECT_EQ(*m.find("k17"), -17);
  EXPECT_EQ(m.find("k5000"), nullptr);

  OrderedMap<int> copy = m;  // the copy's index must be its own
  copy.set("new", 1);
  EXPECT_FALSE(m.contains("new"));
  EXPECT_TRUE(copy.contains("k4999"));

  EXPECT_TRUE(m.erase("k0"));
  EXPECT_FALSE(m.erase("k0"));
  EXPECT_EQ(m.entry(0).first, "k1");
  // Erasing k0 moved every later entry one place forward, so each lookup shows that the index
  // followed.
  for (int i = 1; i < 5000; ++i) ASSERT_NE(m.find("k" + std::to_string(i)), nullptr) << i;
  m.set("k0", 0);  // re-added at the end
  EXPECT_EQ(m.entry(m.size() - 1).first, "k0");

  OrderedMap<int> empty;
  EXPECT_EQ(empty.find("x"), nullptr);
  empty.reserve(100);
  // operator[] adds a missing key, whereas at() throws for one.
  empty["x"] = 3;
  EXPECT_EQ(empty.at("x"), 3);
  EXPECT_THROW(empty.at("y"), std::out_of_range);
}

TEST(OrderedMap, KeysOutliveTheirSourcesAndMovesAndStayPutWhileTheMapGrows) {
  // Keys are the map's own copies: a copy's keys survive the original, a
  // moved map keeps them, and a moved-from map reused has its own again.
  auto m = std::make_unique<OrderedMap<int>>();
  std::string source(300, 'x');  // longer than a first chunk of key storage
  m->set(source, 1);
  source.assign(300, 'y');
  const std::string_view first = m->entry(0).first;
  for (int i = 0; i < 20000; ++i) m->set("key." + std::to_string(i), i);
  EXPECT_EQ(first, std::string(300, 'x'));  // views of keys never move
  // Compares addresses, not text: the key must still be in the same storage after 20000
  // insertions.
  EXPECT_EQ(first.data(), m->entry(0).first.data());

  const OrderedMap<int> copy = *m;
  OrderedMap<int> moved = std::move(*m);
  m->set("reused", 7);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(m->size(), 1u);
  // The long key holds position 0, so key.19999 stands at 20000.
  EXPECT_EQ(moved.entry(20000).first, "key.19999");
  // Destroys the original before the copy and the moved map are read, so neither may rely on its
  // storage.
  m.reset();
  EXPECT_EQ(copy.entry(0).first, std::string(300, 'x'));
  EXPECT_EQ(copy.at("key.12345"), 12345);
  EXPECT_EQ(moved.at("key.0"), 0);
  EXPECT_FALSE(moved.contains("reused"));
  EXPECT_TRUE(copy == moved);

  moved.clear();
  moved.set("again", 1);
  EXPECT_EQ(moved.entry(0).first, "again");
}

TEST(Json, ContainerValuesCopyDeeplyAndMovedFromOnesReadEmpty) {
  Value a(json::Object{{"x", Value(json::Array{Value(1)})}});
  Value copy = a;
  // Changes an array two levels down, where a shallow copy would alter the original as well.
  copy.as_object().at("x").as_array().push_back(Value(2));
  EXPECT_EQ(a.as_object().at("x").as_array().size(), 1u);  // the original is untouched
  EXPECT_FALSE(a == copy);

  Value moved = std::move(a);
  EXPECT_EQ(moved.as_object().size(), 1u);
  // A moved-from container is still a (now empty) container, never a crash.
  EXPECT_TRUE(a.is_object());  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(a.as_object().empty());
  EXPECT_EQ(json::to_compact_text(a), "{}");
}
