/*
 * Tests how one line of quest text is taken apart for translation and put together again. classify
 * names the kind of line, texts_to_send gives the pieces worth translating, and put_back takes
 * translations in that same order and returns the line with everything around them unchanged.
 * format_difference then compares a translation with its English for lost or altered codes, and
 * is_key_reference recognises lines that only point to a language key. Each test runs a table of
 * literal lines, with the line itself in the failure message.
 */
#include "core/content/quests/quest_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "utils/json.h"

using namespace varnel;
using quest_text::LineKind;

namespace {

using Texts = std::vector<std::string>;

}  // namespace

TEST(QuestText, WhatOfALineIsSent) {
  struct Case {
    std::string_view line;
    LineKind kind;
    // In the order the texts stand in the line, which is also the order put_back expects.
    Texts sent;
  };
  // Kind and texts are separate answers: "&l&r", "12 / 64" and "{a.key} {b.key}" are text lines
  // that send nothing, as no words remain beside codes, numbers and references. In JSON, the
  // contents of text, extra, with and a show_text hover are sent, while colours, click targets,
  // keybinds and translate keys stay behind. " Click here " is sent without its outer spaces.
  const Case cases[] = {
      {"", LineKind::kBlank, {}},
      {" \t ", LineKind::kBlank, {}},
      {"{@pagebreak}", LineKind::kCommand, {}},
      {"  {image:atm:textures/questpics/a.png width:100 height:100 align:center}", LineKind::kCommand, {}},
      {"{open_url:https://example.org/wiki}", LineKind::kCommand, {}},
      {"{atm9.quest.tools.desc.tier1}", LineKind::kCommand, {}},
      {"&aHello&r world", LineKind::kText, {"&aHello&r world"}},
      {"  Indented text.  ", LineKind::kText, {"Indented text."}},
      {"{atm9.key} and {other.key}", LineKind::kText, {"{atm9.key} and {other.key}"}},
      {"[Optional] Build a furnace", LineKind::kText, {"[Optional] Build a furnace"}},
      {"{not json", LineKind::kText, {"{not json"}},
      {"&l&r", LineKind::kText, {}},
      {"12 / 64", LineKind::kText, {}},
      {"{a.key} {b.key}", LineKind::kText, {}},
      {"Max: 1", LineKind::kText, {"Max: 1"}},
      {"中文已经翻译", LineKind::kText, {"中文已经翻译"}},
      {R"(["", {"text": " Click here ", "color": "gold", "clickEvent": {"action": "open_url", "value": "https://x.org"}}])",
       LineKind::kJson,
       {"Click here"}},
      {R"({"text": "Hello", "extra": ["plain part", {"text": "&anested"}], "hoverEvent": {"action": "show_text", "contents": {"text": "Hover me"}}})",
       LineKind::kJson,
       {"Hello", "plain part", "&anested", "Hover me"}},
      {R"({"translate": "item.minecraft.stone", "with": ["a stone"]})", LineKind::kJson, {"a stone"}},
      {"\v {\"text\": \"Framed by white space JSON does not know\"} \f", LineKind::kJson,
       {"Framed by white space JSON does not know"}},
      {R"(["first", "second", {"text": "", "color": "red"}, {"keybind": "key.jump"}])",
       LineKind::kJson,
       {"first", "second"}},
      // Spaced as authors write it by hand: still JSON, only its texts go.
      {R"({ "text": "Mekanism Wiki: Induction Matrix", "color":"green", "clickEvent": {"action":"open_url","value":"https://wiki.example.org/Induction_Matrix"} })",
       LineKind::kJson,
       {"Mekanism Wiki: Induction Matrix"}},
      // A hover text given as a plain string is a text; an item's data is not.
      {R"({"text":"Link","hoverEvent":{"value":"Opens the wiki","action":"show_text"}})", LineKind::kJson,
       {"Link", "Opens the wiki"}},
      {R"({"text":"Sword","hoverEvent":{"action":"show_item","value":"{id:\"minecraft:diamond_sword\",Count:1b}"}})",
       LineKind::kJson,
       {"Sword"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(quest_text::classify(c.line), c.kind);
    EXPECT_EQ(quest_text::texts_to_send(c.line), c.sent);
  }
}

TEST(QuestText, TranslationsArePutBackKeepingTheRest) {
  struct Case {
    std::string_view line;
    // One for each text that texts_to_send gives; a line that sends nothing takes an empty list.
    Texts translations;
    std::string_view expected;
  };
  // Only the words are exchanged in the original source. The first row keeps its two leading
  // spaces and the one at the end, 1.50 does not become 1.5, and hand-made spacing in JSON
  // survives. Quotes in a translation are escaped again when they go into a JSON string, and the
  // empty "" uses up no translation.
  const Case cases[] = {
      {"  &aHello&r world ", {"&a你好&r世界"}, "  &a你好&r世界 "},
      {"{@pagebreak}", {}, "{@pagebreak}"},
      {"12", {}, "12"},
      {R"(["", {"text": " Click here ", "color": "gold"}, "plain \"quoted\""])",
       {"点击这里", "普通 \"引号\""},
       R"(["", {"text": " 点击这里 ", "color": "gold"}, "普通 \"引号\""])"},
      {R"({"text":"Hello","extra":[{"text":"&aWorld","bold":true}],"n":1.50})",
       {"你好", "&a世界"},
       R"({"text":"你好","extra":[{"text":"&a世界","bold":true}],"n":1.50})"},
      {R"({ "text": "Mekanism Wiki", "color":"green", "hoverEvent": { "action": "show_text", "value": "Open it" } })",
       {"Mekanism 百科", "打开它"},
       R"({ "text": "Mekanism 百科", "color":"green", "hoverEvent": { "action": "show_text", "value": "打开它" } })"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string back = quest_text::put_back(c.line, c.translations);
    EXPECT_EQ(back, c.expected);
    if (quest_text::classify(c.line) == LineKind::kJson) {
      EXPECT_NO_THROW(json::parse(back));
    }
    // Putting the English back gives the line itself.
    EXPECT_EQ(quest_text::put_back(c.line, quest_text::texts_to_send(c.line)), c.line);
  }
  // The number of translations must match the number of texts: too few here, one too many in the
  // next line. Either would otherwise put words in the wrong place or drop them.
  EXPECT_THROW(quest_text::put_back("Hello", {}), std::invalid_argument);
  EXPECT_THROW(quest_text::put_back("{@pagebreak}", {"x"}), std::invalid_argument);
}

TEST(QuestText, FormatCheck) {
  struct Case {
    std::string_view english, translation;
    std::optional<std::string_view> problem;  // a fragment of the description
  };
  // Codes with & may move with their words, so "&a &r &b &r" and "&b &r &a &r" agree, and letter
  // case is ignored; codes with § must keep their order. A written-out \n and a real line break
  // are counted separately. The § literals are split after \xA7 because the c that follows would
  // be read as another hex digit.
  const Case cases[] = {
      {"&aIron&r and &bGold&r", "&b金&r和&a铁&r", std::nullopt},  // codes moved with their words
      {"&aIron&r", "&a铁", "& 格式代码"},
      {"&aIron", "&A铁", std::nullopt},
      {"&#FFAA00Gold&r", "&#ffaa00金&r", std::nullopt},
      {"&#FFAA00Gold", "金", "& 格式代码: 原文 [&#ffaa00]"},
      {"Rock \\& Roll", "摇滚", std::nullopt},  // \& is a literal &
      {"Rock \\& Roll", "摇 &滚", std::nullopt},  // a lone & is no code
      {"Salt & pepper", "盐和胡椒", std::nullopt},
      {"\xC2\xA7" "cRed \xC2\xA7" "lBold", "\xC2\xA7" "l粗 \xC2\xA7" "c红", "§ 格式代码"},  // § in order
      {"See {atm9.key}", "参见 {atm9.key}", std::nullopt},
      {"See {atm9.key}", "参见 {atm9.other}", "{...} 引用"},
      {"One\\n\\nTwo", "一\\n\\n二", std::nullopt},
      {"One\\n\\nTwo", "一\\n二", "\\n 数: 原文 2，译文 1"},
      {"One\nTwo", "一 二", "换行数: 原文 1，译文 0"},
      {"&aA {k} \\n", "\\n", "& 格式代码"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.english) + " -> " + std::string(c.translation));
    const auto diff = quest_text::format_difference(c.english, c.translation);
    if (!c.problem) {
      // The message after << is evaluated only on failure, so the empty optional is not
      // dereferenced when the check passes.
      EXPECT_FALSE(diff) << *diff;
    } else {
      ASSERT_TRUE(diff);
      // Looking for a fragment leaves the rest of the wording free to change.
      EXPECT_NE(diff->find(*c.problem), std::string::npos) << *diff;
    }
  }
  // Several problems are all named.
  const auto diff = quest_text::format_difference("&aA {k} \\n", "x");
  // "x" drops the &a, the {k} and the \n at once, so the check may not stop at its first finding.
  ASSERT_TRUE(diff);
  EXPECT_NE(diff->find("& 格式代码"), std::string::npos);
  EXPECT_NE(diff->find("{...} 引用"), std::string::npos);
  EXPECT_NE(diff->find("\\n 数"), std::string::npos);
}

TEST(QuestText, KeyReferences) {
  // The braces must enclose the whole line apart from outer spaces, and hold a dotted name that
  // does not begin with the dot. A dot alone is not enough: the image command and the JSON object
  // contain one too.
  const struct {
    const char* line;
    bool reference;
  } cases[] = {
      {"{atm9.quest.adAstra.desc.tier4Rocket}", true},
      {"  {pack.title}  ", true},
      {"{@pagebreak}", false},
      {"{image:ftbquests:textures/x.png width:100}", false},
      {"{nodot}", false},
      {"{pack.title} and more", false},
      {"{\"translate\": \"pack.title\"}", false},
      {"{.leading}", false},
  };
  for (const auto& c : cases) EXPECT_EQ(quest_text::is_key_reference(c.line), c.reference) << c.line;
}
