#include "utils/snbt.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

using namespace varnel;
using snbt::Value;

namespace {

// A chapter file as the quest book mod writes it, using every construct:
// nested and single-line compounds, "[{" lists of one compound, lists of
// one and of several strings, empty containers, quoted keys, numbers with
// every suffix, booleans, typed arrays, escapes, comments and a blank line.
constexpr std::string_view kChapter =
    "# Written by hand on top of the generated file\n"
    "\n"
    "{\n"
    "\tdefault_hide_dependency_lines: false\n"
    "\tfilename: \"basic_tools\"\n"
    "\ticon: {\n"
    "\t\tCount: 1b\n"
    "\t\tid: \"minecraft:diamond_pickaxe\"\n"
    "\t\ttag: {\n"
    "\t\t\tDamage: 0\n"
    "\t\t\tGT.Behaviours: { }\n"
    "\t\t\tlastTriggerTime: 13134143L\n"
    "\t\t\tToolSpeed: 6.0f\n"
    "\t\t\tlvl: 2s\n"
    "\t\t\tUUID: [I; -1899950465, 1243369375, -1693515627, 107440272]\n"
    "\t\t\tbytes: [B;1b]\n"
    "\t\t\tlongs: [L; ]\n"
    "\t\t}\n"
    "\t}\n"
    "\timages: [{\n"
    "\t\thover: [\"Join the &9Discord&r!\"]\n"
    "\t\twidth: 1.0d\n"
    "\t\tx: -2.5000000000000004d\n"
    "\t}]\n"
    "\tquest_links: [ ]\n"
    "\tquests: [\n"
    "\t\t{\n"
    "\t\t\tdependencies: [\n"
    "\t\t\t\t\"1FC7E9DBF92BE6AA\"\n"
    "\t\t\t\t\"4204702AA6FBF40B\"\n"
    "\t\t\t]\n"
    "\t\t\tdescription: [\n"
    "\t\t\t\t\"Say \\\"hi\\\" \\\\ \\n twice\\tnow\"\n"
    "\t\t\t\t\"\"\n"
    "\t\t\t\t\"{@pagebreak}\"\n"
    "\t\t\t]\n"
    "\t\t\t// the id the editor gave\n"
    "\t\t\tid: \"57F47BA495B27F83\"\n"
    "\t\t\trewards: [\n"
    "\t\t\t\t{ count: 8, item: \"fluxnetworks:flux_dust\", random_bonus: 16, weight: 10.0f }\n"
    "\t\t\t\t{ item: \"minecraft:dragon_head\" }\n"
    "\t\t\t]\n"
    "\t\t\ttasks: [{\n"
    "\t\t\t\tid: \"39B72EA881F24AAE\"\n"
    "\t\t\t\titem: { count: 1, id: \"mekanism:metallurgic_infuser\" }\n"
    "\t\t\t\ttype: \"item\"\n"
    "\t\t\t}]\n"
    "\t\t\ttitle: \"&aIron &r{atm9.quest.tools.tier1}\"\n"
    "\t\t}\n"
    "\t]\n"
    "\t\"ftbquests:icon\": \"ftblibrary:icons/map\"\n"
    "\ttable_id: 7197061527498167330L\n"
    "\n"
    "\t# Shown on the chapter button\n"
    "\ttitle: \"Basic Tools\"\n"
    "}\n";

// The newer layout's language file, its keys with dots and lists of lines.
constexpr std::string_view kLang =
    "{\n"
    "\tchapter.3DEB33F78398EAD6.chapter_subtitle: [\"And LaserIO\"]\n"
    "\tchapter.4EBB2171D5A3AAAC.title: \"Forbidden \\\\& Arcanus\"\n"
    "\tfile.0000000000000001.title: \"All The Mods 10\"\n"
    "\tquest.0052E5592A6BBEC1.quest_desc: [\n"
    "\t\t\"This is &2&lMinecraft&r, I can't tell you how to build...\"\n"
    "\t\t\"{@pagebreak}\"\n"
    "\t\t\"But I can give you tips for it!\\\\n\\\\nReally.\"\n"
    "\t]\n"
    "\tquest.0052E5592A6BBEC1.title: \"&lBuilding Tips!&r\"\n"
    "}\n";

std::string crlf(std::string_view lf) {
  std::string out;
  for (char c : lf) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

}  // namespace

TEST(Snbt, FilesInTheModsStyleWriteBackByteForByte) {
  const std::string with_bom = "\xEF\xBB\xBF" + std::string(kLang);
  const std::string no_final_break(kLang.substr(0, kLang.size() - 1));
  for (const std::string& text : {std::string(kChapter), std::string(kLang), crlf(kChapter), with_bom,
                                  no_final_break, std::string("{ }\n"), std::string("{\n\ta: [ ]\n}\n# end\n\n")}) {
    const snbt::Document doc = snbt::parse(text);
    EXPECT_EQ(snbt::write(doc), text);
  }
}

TEST(Snbt, ReadsTheValuesTheModReads) {
  const snbt::Document doc = snbt::parse(kChapter);
  const Value& root = doc.root;
  ASSERT_TRUE(root.is_compound());
  EXPECT_TRUE(root.find("default_hide_dependency_lines")->is_bool());
  EXPECT_FALSE(root.find("default_hide_dependency_lines")->as_bool());

  const Value& tag = *root.find("icon")->find("tag");
  struct Num {
    const char* key;
    const char* text;
  };
  for (const Num& n : {Num{"Damage", "0"}, Num{"lastTriggerTime", "13134143L"}, Num{"ToolSpeed", "6.0f"},
                       Num{"lvl", "2s"}}) {
    ASSERT_NE(tag.find(n.key), nullptr) << n.key;
    EXPECT_TRUE(tag.find(n.key)->is_number()) << n.key;
    EXPECT_EQ(tag.find(n.key)->text(), n.text);
  }
  EXPECT_EQ(root.find("icon")->find("Count")->text(), "1b");
  EXPECT_EQ(root.find("table_id")->text(), "7197061527498167330L");
  EXPECT_EQ(root.find("images")->at(0).find("x")->text(), "-2.5000000000000004d");

  const Value& uuid = *tag.find("UUID");
  ASSERT_TRUE(uuid.is_array());
  EXPECT_EQ(uuid.array_type(), 'I');
  ASSERT_EQ(uuid.size(), 4u);
  EXPECT_EQ(uuid.at(0).text(), "-1899950465");
  EXPECT_EQ(tag.find("bytes")->array_type(), 'B');
  EXPECT_EQ(tag.find("longs")->size(), 0u);
  EXPECT_TRUE(tag.find("GT.Behaviours")->is_compound());

  const Value& quest = root.find("quests")->at(0);
  const Value& desc = *quest.find("description");
  ASSERT_EQ(desc.size(), 3u);
  EXPECT_EQ(desc.at(0).text(), "Say \"hi\" \\ \n twice\tnow");
  EXPECT_EQ(desc.at(1).text(), "");
  EXPECT_EQ(quest.find("rewards")->at(0).find("weight")->text(), "10.0f");
  EXPECT_EQ(quest.find("tasks")->at(0).find("item")->find("id")->text(), "mekanism:metallurgic_infuser");
  EXPECT_EQ(root.find("ftbquests:icon")->text(), "ftblibrary:icons/map");

  // Comments and the blank line stay with the member they preceded.
  EXPECT_EQ(doc.leading, (std::vector<std::string>{"# Written by hand on top of the generated file", ""}));
  const auto& members = root.members();
  EXPECT_EQ(members.back().key, "title");
  EXPECT_EQ(members.back().before, (std::vector<std::string>{"", "\t# Shown on the chapter button"}));
  EXPECT_EQ(quest.members()[2].before, (std::vector<std::string>{"\t\t\t// the id the editor gave"}));

  const snbt::Document lang = snbt::parse(kLang);
  EXPECT_EQ(lang.root.find("chapter.4EBB2171D5A3AAAC.title")->text(), "Forbidden \\& Arcanus");
  EXPECT_EQ(lang.root.find("quest.0052E5592A6BBEC1.quest_desc")->at(2).text(),
            "But I can give you tips for it!\\n\\nReally.");
}

// Changing one text changes that text's line only; everything else keeps
// its bytes, the neighbours' escapes and suffixes included.
TEST(Snbt, ChangingATextRewritesOnlyThatText) {
  snbt::Document doc = snbt::parse(kChapter);
  Value& quest = doc.root.find("quests")->members()[0].value;
  quest.find("title")->set_string("&a铁 &r{atm9.quest.tools.tier1}");
  quest.find("description")->at(0).set_string("说 \"你好\" \\ \n 两次");
  std::string expected(kChapter);
  const auto replace = [&expected](std::string_view from, std::string_view to) {
    const auto at = expected.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    expected.replace(at, from.size(), to);
  };
  replace("\"&aIron &r{atm9.quest.tools.tier1}\"", "\"&a铁 &r{atm9.quest.tools.tier1}\"");
  replace("\"Say \\\"hi\\\" \\\\ \\n twice\\tnow\"", "\"说 \\\"你好\\\" \\\\ \\n 两次\"");
  EXPECT_EQ(snbt::write(doc), expected);

  // Setting the same text again keeps the text as it was written.
  snbt::Document same = snbt::parse(kLang);
  same.root.find("chapter.4EBB2171D5A3AAAC.title")->set_string("Forbidden \\& Arcanus");
  EXPECT_EQ(snbt::write(same), kLang);
}

// Containers made by the program, or grown past their old shape, follow the
// mod's own layout.
TEST(Snbt, NewAndGrownContainersTakeTheModsLayout) {
  Value root = Value::compound();
  root.set("title", Value::string("Tips"));
  Value lines = Value::list();
  lines.push_back(Value::string("one"));
  root.set("subtitle", lines);
  Value two = Value::list();
  two.push_back(Value::string("a"));
  two.push_back(Value::string("b"));
  root.set("description", two);
  root.set("empty", Value::compound());
  root.set("none", Value::list());
  root.set("ids", Value::array('I'));
  root.set("odd key", Value::number("1.5d"));
  root.set("flag", Value::boolean(true));
  EXPECT_EQ(snbt::write_value(root),
            "{\n\ttitle: \"Tips\"\n\tsubtitle: [\"one\"]\n\tdescription: [\n\t\t\"a\"\n\t\t\"b\"\n\t]\n"
            "\tempty: { }\n\tnone: [ ]\n\tids: [I; ]\n\t\"odd key\": 1.5d\n\tflag: true\n}");

  snbt::Document doc = snbt::parse("{\n\thover: [\"one\"]\n}\n");
  doc.root.find("hover")->push_back(Value::string("two"));
  EXPECT_EQ(snbt::write(doc), "{\n\thover: [\n\t\t\"one\"\n\t\t\"two\"\n\t]\n}\n");
}

// Text in other styles reads as the same values and is written in the
// file style; writing that again changes nothing.
TEST(Snbt, OtherStylesReadTheSameAndSettle) {
  struct Case {
    std::string_view text;
    std::string_view written;
  };
  const Case cases[] = {
      {"{a:1,b:[1,2],c:{d:\"x\"}}", "{a: 1, b: [1, 2], c: {d: \"x\"}}"},
      {"{\n  a: 1,\n  b: 'it\\'s',\n}", "{\n\ta: 1,\n\tb: 'it\\'s'\n}"},
      {"{\n\ta = plain_word\n\tb: [I;1,2,3]\n}", "{\n\ta: plain_word\n\tb: [I;1, 2, 3]\n}"},
      {"{\n\ta: \"x\\&y\"\n}", "{\n\ta: \"x\\&y\"\n}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const snbt::Document doc = snbt::parse(c.text);
    const std::string once = snbt::write(doc);
    EXPECT_EQ(once, c.written);
    const snbt::Document again = snbt::parse(once);
    EXPECT_EQ(again.root, doc.root);
    EXPECT_EQ(snbt::write(again), once);
  }
}

// An escape the mod does not know stands for the character itself; the
// file keeps its spelling until the text changes.
TEST(Snbt, UnknownEscapesAreKeptSafe) {
  snbt::Document doc = snbt::parse("{\n\ta: \"50\\% \\u00e9 \\&\"\n\tb: 'single \\' \"quotes\"'\n}\n");
  EXPECT_EQ(doc.root.find("a")->text(), "50% u00e9 &");
  EXPECT_EQ(doc.root.find("b")->text(), "single ' \"quotes\"");
  EXPECT_EQ(snbt::write(doc), "{\n\ta: \"50\\% \\u00e9 \\&\"\n\tb: 'single \\' \"quotes\"'\n}\n");
  doc.root.find("a")->set_string("50% é &");
  doc.root.find("b")->set_string("单 ' \"引号\"");
  EXPECT_EQ(snbt::write(doc), "{\n\ta: \"50% é &\"\n\tb: \"单 ' \\\"引号\\\"\"\n}\n");
}

TEST(Snbt, ParseErrorsSayWhere) {
  struct Case {
    std::string_view text;
    std::size_t line, column;
  };
  const Case cases[] = {
      {"{\n\ttitle: \"unterminated\n}", 2, 9},
      {"{\n\ttitle \"x\"\n}", 2, 8},
      {"{\n\ta: 1\n", 3, 1},
      {"{\n\ta: [1, 2\n}", 3, 1},
      {"{\n\ta: 1\n}\n}", 4, 1},
      {"{\n\t中文: @\n}", 2, 6},
      {"{\n\ta: [I; 1, \"x\"]\n}", 2, 12},
      {"", 1, 1},
      {"# only a comment\n", 2, 1},
      {"{\n\ta: \"\xFF\"\n}", 2, 6},
      {"{\n\t: 1\n}", 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      snbt::parse(c.text);
      ADD_FAILURE() << "parsed";
    } catch (const snbt::ParseError& e) {
      EXPECT_EQ(e.line(), c.line);
      EXPECT_EQ(e.column(), c.column);
      EXPECT_FALSE(e.reason().empty());
      EXPECT_NE(std::string(e.what()).find("第 " + std::to_string(c.line) + " 行"), std::string::npos);
    }
  }
}

TEST(Snbt, NestingIsLimited) {
  const auto nested = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_NO_THROW(snbt::parse(nested(snbt::kMaxDepth)));
  EXPECT_THROW(snbt::parse(nested(snbt::kMaxDepth + 1)), snbt::ParseError);
  EXPECT_THROW(snbt::parse(std::string(100000, '[')), snbt::ParseError);
}

TEST(Snbt, RepeatedKeysKeepTheFirstPlace) {
  const snbt::Document doc = snbt::parse("{\n\ta: 1\n\tb: 2\n\ta: 3\n}\n");
  ASSERT_EQ(doc.root.size(), 2u);
  EXPECT_EQ(doc.root.members()[0].key, "a");
  EXPECT_EQ(doc.root.members()[0].value.text(), "3");

  // The same with a compound large enough to be looked up by hash.
  std::string big = "{\n";
  for (int i = 0; i < 40; ++i) big += "\tk" + std::to_string(i) + ": " + std::to_string(i) + "\n";
  big += "\tk7: \"again\"\n}\n";
  const snbt::Document b = snbt::parse(big);
  EXPECT_EQ(b.root.size(), 40u);
  EXPECT_EQ(b.root.find("k7")->text(), "again");
  EXPECT_EQ(b.root.members()[7].key, "k7");
}

TEST(Snbt, NumbersAreCheckedWhenMade) {
  for (const char* ok : {"1", "-2b", "3s", "4L", "5.5f", "-0.25d", "1e5", "NaN", "7.0"})
    EXPECT_NO_THROW(Value::number(ok)) << ok;
  for (const char* bad : {"", "1.5b", "x", "--1", "1e", "."}) EXPECT_THROW(Value::number(bad), std::invalid_argument) << bad;
}

// Strings and keys spelled otherwise than the writer would (a quoted key
// that could be bare, a raw tab, single quotes, a bare word, a key with
// letters of another script) keep their spelling; so does a text taken out
// of its value and given back.
TEST(Snbt, SpellingsTheWriterWouldChangeAreKept) {
  const std::string text =
      "{\n\t\"plain\": \"tab\there\"\n\tb: 'single'\n\tc: bare_word\n\t键: \"x\"\n\t\"with space\": \"y\"\n\td: \"\\u0041\"\n}\n";
  snbt::Document doc = snbt::parse(text);
  EXPECT_EQ(snbt::write(doc), text);
  for (snbt::Member& m : doc.root.members()) {
    std::string taken = m.value.take_text();
    EXPECT_EQ(m.value.text(), "");
    m.value.give_back_text(std::move(taken));
  }
  EXPECT_EQ(snbt::write(doc), text);
  doc.root.find("b")->set_string("changed");
  EXPECT_NE(snbt::write(doc).find("\tb: \"changed\"\n"), std::string::npos);
}

// A root written member by member, as a large quest file is, gives the same
// bytes as the document written whole, comment lines and commas included.
TEST(Snbt, RootWrittenMemberByMemberIsTheSame) {
  for (const std::string_view text : {kLang, kChapter, std::string_view("{a: 1, b: \"x\"}"),
                                      std::string_view("{\n\ta: 1,\n\t// note\n\tb: 2\n}\n"), std::string_view("{ }\n")}) {
    SCOPED_TRACE(text);
    const snbt::Document doc = snbt::parse(text);
    snbt::Document frame = doc;
    frame.root.members().clear();
    snbt::RootMembers members;
    members.count = doc.root.size();
    for (const snbt::Member& m : doc.root.members()) members.comments = members.comments || !m.before.empty();
    std::size_t asked = 0;
    members.at = [&](std::size_t i) -> const snbt::Member& {
      EXPECT_EQ(i, asked++);
      return doc.root.members()[i];
    };
    EXPECT_EQ(snbt::write(frame, members, text.size()), text);
    EXPECT_EQ(asked, doc.root.size());
  }
}
