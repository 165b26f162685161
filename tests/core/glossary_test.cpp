#include "core/glossary.h"

#include <gtest/gtest.h>

#include <string>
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
  for (const auto& [en, zh] : pairs) c.push_back({en, zh, 0});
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
      // Found in more texts first, then the longer, then by name; at most `max`.
      {{"Cog", "Cog and Iron", "Large Cog", "Iron"}, 40, {"Cog", "Iron", "Large Cog"}},
      {{"Cog", "Cog and Iron", "Large Cog", "Iron"}, 2, {"Cog", "Iron"}},
      {{"nothing here"}, 40, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(english_of(g.terms_for(c.texts, c.max)), c.expected) << c.texts.front();
  }
}

TEST(Glossary, TheSameNameWithDifferentChineseTakesTheMostFrequentThenTheBetterSource) {
  Glossary g;
  g.add_trusted({
      {"Copper Ingot", "铜锭", 2},       // a lower community pack
      {"copper ingot", "紫铜锭", 1},     // the top pack, other keys
      {"Copper Ingot", "铜锭", 2},
      {"Steel", "钢锭", 1},
      {"Steel", "钢", 0},                // the mod's own wins the tie
      {"Tin", "锡", 2},
      {"Tin", "锡块", 1},                // the higher pack wins the tie
      {"Six words are far too long", "太长", 0},
      {"Empty", "  ", 0},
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
  g.add_trusted({{"Andesite Alloy", "安山合金", 0}});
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
