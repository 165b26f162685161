#include "core/deciding/glossary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "log_capture.h"

namespace varnel {
namespace {

std::vector<std::string> english_of(const std::vector<const Term*>& terms) {
  std::vector<std::string> out;
  for (const Term* t : terms) out.push_back(t->english);
  return out;
}

Glossary with_terms(const std::vector<std::pair<const char*, const char*>>& pairs) {
  Glossary g;
  std::vector<TermCandidate> c;
  for (const auto& [en, zh] : pairs) c.push_back({en, zh, 0, {}});
  g.add_trusted(c);
  return g;
}

TEST(Glossary, NameKeysAndTermLengths) {
  EXPECT_TRUE(is_name_key("item.create.andesite_alloy", false));
  EXPECT_TRUE(is_name_key("itemGroup.create.base", false));
  EXPECT_TRUE(is_name_key("tile.oreCopper.name", true));
  EXPECT_FALSE(is_name_key("tooltip.create.andesite_alloy", false));
  EXPECT_FALSE(is_name_key("gui.thing.name", false));  // .name only counts in .lang files
  EXPECT_TRUE(is_name_key("gui.thing.name", true));
  EXPECT_FALSE(is_name_key("itemgroup.x", false));  // the game's own spelling only

  EXPECT_TRUE(is_term_english("Andesite Alloy"));
  EXPECT_TRUE(is_term_english("One Two Three Four Five"));
  EXPECT_FALSE(is_term_english("One Two Three Four Five Six"));
  EXPECT_FALSE(is_term_english("   "));
  EXPECT_FALSE(is_term_english("%s"));
}

// Which terms a batch carries, from a table of cases.
TEST(Glossary, TermsFoundInABatch) {
  const Glossary g = with_terms({{"Andesite Alloy", "安山合金"},
                                 {"Alloy", "合金"},
                                 {"Iron", "铁"},
                                 {"Iron Ingot", "铁锭"},
                                 {"Jack o'Lantern", "南瓜灯"},
                                 {"Cog", "齿轮"},
                                 {"Large Cog", "大齿轮"}});
  const struct {
    std::vector<std::string> texts;
    std::size_t max;
    std::vector<std::string> expected;
  } cases[] = {
      // Letter case does not matter; words must match whole.
      {{"Made from ANDESITE alloy."}, 40, {"Andesite Alloy"}},
      {{"Ironing the cogwheel"}, 40, {}},
      // The longer term wins where they overlap; the shorter one counts elsewhere.
      {{"Andesite Alloy and more alloy"}, 40, {"Andesite Alloy", "Alloy"}},
      {{"Andesite Alloy only"}, 40, {"Andesite Alloy"}},
      {{"An Iron Ingot"}, 40, {"Iron Ingot"}},
      // An apostrophe belongs to the word.
      {{"Place a jack o'lantern"}, 40, {"Jack o'Lantern"}},
      // The most specific first: more words, then more letters, then found
      // in fewer texts, then by name; at most `max`.
      {{"Cog", "Cog and Iron", "Large Cog", "Iron"}, 40, {"Large Cog", "Iron", "Cog"}},
      {{"Cog", "Cog and Iron", "Large Cog", "Iron"}, 2, {"Large Cog", "Iron"}},
      {{"nothing here"}, 40, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(english_of(g.terms_for(c.texts, c.max)), c.expected) << c.texts.front();
  }
}

// A text is a name when its key says so and it reads like one.
TEST(Glossary, NamesByShape) {
  const struct {
    const char* key;
    const char* english;
    bool name;
  } cases[] = {
      {"item.m.ingot", "Iron Ingot", true},
      {"block.m.drill", "Mk. II Drill", true},
      {"item.m.v", "Version 1.5", true},
      {"item.m.scroll_used", "You have already used a grave scroll for this life", false},
      {"item.m.scroll", "Grave Scroll.", false},
      {"item.m.hello", "Hello, world", false},
      {"item.m.what", "Really?", false},
      {"block.m.template", "%s Block", false},
      {"item.m.long", "Aaaaaaaaaaaaaaaaaaaa Bbbbbbbbbbbbbbbbbbbbbb Ccccccccccccc", false},
      {"tooltip.m.ingot", "Iron Ingot", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_name(c.key, c.english, false), c.name) << c.english;
}

// Common words are judged from the run's own English: written in lower case
// in prose, found in many texts, or starting several names.
TEST(Glossary, CommonWordsComeFromTheRunsOwnEnglish) {
  const std::vector<std::string_view> texts = {
      "You can place it on a counter", "It can be used to light the room",  "Right click and you can see",
      "Light Blue Wool",               "Place the Andesite Alloy on a Belt", "Still water in a Deep Well",
      "A still is used in this recipe", "Never still, always moving around", "the still heats everything up"};
  const std::vector<std::string_view> names = {"Orange Wool", "Orange Bed", "Orange Dye", "Andesite Alloy",
                                               "Andesite Casing"};
  const CommonWords common(texts, names);
  for (const char* word : {"can", "still", "orange"}) EXPECT_TRUE(common.is_common(word)) << word;
  // "light" is written in lower case once only; "andesite" starts two names;
  // "counter" and "belt" are rare.
  for (const char* word : {"light", "andesite", "counter", "belt", "wool", "deep"})
    EXPECT_FALSE(common.is_common(word)) << word;
}

// Which terms a request carries, from one table of candidates in several
// namespaces, the game's names and the user's file.
TEST(Glossary, OnlyTermsThatHelpAndEachInItsNamespaces) {
  Glossary g;
  const std::vector<std::string_view> prose = {"you can see them well", "you can see it well", "you can see that well"};
  g.set_common_words(CommonWords(prose, {}));
  g.add_trusted({
      {"Chair", "Chair", 0, "furniture"},       // Chinese equal to its English
      {"Table", "TABLE", 0, "furniture"},       // no CJK character
      {"0", "零", 0, "numbers"},                // digits only
      {"Up", "上", 0, "words"},                 // two letters
      {"Can", "罐", 0, "kitchen"},              // a common word
      {"Stone", "墓园石头", 0, "graveyard"},     // one mod's wording: that mod's only
      {"Queen", "蜂后", 0, "bees"},             // one English, two Chinese in two namespaces
      {"Queen", "皇后", 0, "chess"},
      {"Rose Quartz", "玫瑰石英", 0, "gems"},    // two namespaces agree: everywhere
      {"Rose Quartz", "玫瑰石英", 1, "decor"},
      {"Andesite Alloy", "安山合金", 0, "create"},
  });
  // "Go" is too short even for the game.
  EXPECT_EQ(g.add_game_terms({{"Stone", "石头"}, {"Light Blue", "淡蓝色"}, {"See", "看见"}, {"Go", "走"}}), 3u);
  g.add_user_file("Can\t罐头\n", "terms.txt");

  const auto terms = [&g](const std::string& text, std::string_view ns) {
    std::vector<std::string> out;
    for (const Term* t : g.terms_for({text}, {{ns}}, 40)) out.push_back(t->english + "=" + t->chinese);
    std::sort(out.begin(), out.end());
    return out;
  };
  using V = std::vector<std::string>;
  // Rejected terms never travel; the user's and the game's common words do.
  EXPECT_EQ(terms("A Chair and a Table, 0 Up", "furniture"), V{});
  EXPECT_EQ(terms("Can you See it", "kitchen"), (V{"Can=罐头", "See=看见"}));
  // The game's name wins everywhere, even where a mod has its own.
  EXPECT_EQ(terms("Polished Stone", "create"), V{"Stone=石头"});
  EXPECT_EQ(terms("Grave Stone", "graveyard"), V{"Stone=石头"});
  // Conflicts stay with their namespaces; nothing goes to a third.
  EXPECT_EQ(terms("The Queen", "bees"), V{"Queen=蜂后"});
  EXPECT_EQ(terms("The Queen", "chess"), V{"Queen=皇后"});
  EXPECT_EQ(terms("The Queen", "create"), V{});
  // One namespace's name holds there only; two that agree, everywhere.
  EXPECT_EQ(terms("Andesite Alloy and Rose Quartz", "create"), (V{"Andesite Alloy=安山合金", "Rose Quartz=玫瑰石英"}));
  EXPECT_EQ(terms("Andesite Alloy and Rose Quartz", "other"), V{"Rose Quartz=玫瑰石英"});
  EXPECT_EQ(terms("Light Blue Wool", "other"), V{"Light Blue=淡蓝色"});
  EXPECT_EQ(g.count(TermSource::game), 3u);

  // A name the AI translated holds in its namespace, and never as a common word.
  g.add_ai_term("Gear Box", "齿轮箱", "create");
  g.add_ai_term("Can", "能", "create");
  g.add_ai_term("Well", "井", "create");
  EXPECT_EQ(terms("A Gear Box", "create"), V{"Gear Box=齿轮箱"});
  EXPECT_EQ(terms("Well, well", "create"), V{});
  EXPECT_EQ(terms("A Gear Box", "other"), V{});
  EXPECT_EQ(terms("Can", "create"), V{"Can=罐头"});
}

TEST(Glossary, TheSameNameWithDifferentChineseTakesTheMostFrequentThenTheBetterSource) {
  Glossary g;
  g.add_trusted({
      {"Copper Ingot", "铜锭", 2, {}},       // a lower community pack
      {"copper ingot", "紫铜锭", 1, {}},     // the top pack, other keys
      {"Copper Ingot", "铜锭", 2, {}},
      {"Steel", "钢锭", 1, {}},
      {"Steel", "钢", 0, {}},                // the mod's own wins the tie
      {"Tin", "锡", 2, {}},
      {"Tin", "锡块", 1, {}},                // the higher pack wins the tie
      {"Six words are far too long", "太长", 0, {}},
      {"Empty", "  ", 0, {}},
  });
  EXPECT_EQ(g.size(), 3u);
  EXPECT_EQ(g.find("COPPER INGOT")->chinese, "铜锭");
  EXPECT_EQ(g.find("Steel")->chinese, "钢");
  EXPECT_EQ(g.find("tin")->chinese, "锡块");
  EXPECT_EQ(g.count(TermSource::trusted), 3u);
}

TEST(Glossary, UserTermsWinAndBadLinesAreSkippedWithTheirLineNumber) {
  testing::LogCapture log;
  Glossary g = with_terms({{"Andesite Alloy", "安山合金"}, {"Brass", "黄铜"}});
  const std::size_t taken = g.add_user_file(
      "\xEF\xBB\xBF# my terms\n"
      "Andesite Alloy\t安山岩合金\r\n"
      "\n"
      "No tab here\n"
      "Rose Quartz\t玫瑰石英\n"
      "\tonly chinese\n",
      "terms.txt");
  EXPECT_EQ(taken, 2u);
  EXPECT_EQ(g.find("andesite alloy")->chinese, "安山岩合金");
  EXPECT_EQ(g.find("andesite alloy")->source, TermSource::user);
  EXPECT_EQ(g.find("Rose Quartz")->chinese, "玫瑰石英");
  EXPECT_EQ(log.messages("WARNING"),
            (std::vector<std::string>{"术语表 terms.txt 第 4 行不是“英文<Tab>中文”的格式，已跳过。",
                                      "术语表 terms.txt 第 6 行不是“英文<Tab>中文”的格式，已跳过。"}));
  // Trusted terms collected later do not replace the user's.
  g.add_trusted({{"Andesite Alloy", "安山合金", 0, {}}});
  EXPECT_EQ(g.find("Andesite Alloy")->chinese, "安山岩合金");

  // A name the AI translated joins below them.
  g.add_ai_term("Brass", "铜");
  g.add_ai_term("Precision Mechanism", "精密构件");
  EXPECT_EQ(g.find("Brass")->chinese, "黄铜");
  EXPECT_EQ(g.find("Precision Mechanism")->source, TermSource::ai);
  EXPECT_EQ(g.count(TermSource::user), 2u);
  EXPECT_EQ(g.count(TermSource::ai), 1u);
}

}  // namespace
}  // namespace varnel
