#include "utils/key_set.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace varnel {
namespace {

TEST(KeySet, HoldsEachKeyOnce) {
  KeySet set;
  EXPECT_TRUE(set.insert("item.mod.copied"));
  EXPECT_TRUE(set.insert(std::string("item.mod.viewed")));
  EXPECT_TRUE(set.insert(""));
  EXPECT_FALSE(set.insert("item.mod.copied"));
  EXPECT_FALSE(set.insert(std::string("item.mod.viewed")));
  EXPECT_FALSE(set.insert(""));
  EXPECT_EQ(set.size(), 3u);
  EXPECT_TRUE(set.contains("item.mod.viewed"));
  EXPECT_TRUE(set.contains(""));
  EXPECT_FALSE(set.contains("item.mod.copie"));
  EXPECT_FALSE(set.contains("item.mod.copied "));

  set.reserve(100000);  // the keys already there move with the slots
  EXPECT_EQ(set.size(), 3u);
  for (const std::string_view key : {"item.mod.copied", "item.mod.viewed", ""}) EXPECT_TRUE(set.contains(key)) << key;
  EXPECT_FALSE(set.insert("item.mod.copied"));
  EXPECT_TRUE(set.insert("item.mod.new"));
}

// Copied keys survive their source and every growth of the table; a chunk
// boundary and a key longer than a chunk are crossed on the way.
TEST(KeySet, ManyKeysSurviveGrowthAndTheirSources) {
  KeySet set;
  for (int i = 0; i < 100000; ++i) {
    std::string key = "tooltip.mod." + std::to_string(i);
    ASSERT_TRUE(set.insert(key));
  }
  const std::string huge(300 * 1024, 'x');
  EXPECT_TRUE(set.insert(huge));
  EXPECT_EQ(set.size(), 100001u);
  for (int i = 0; i < 100000; i += 997) EXPECT_TRUE(set.contains("tooltip.mod." + std::to_string(i))) << i;
  EXPECT_TRUE(set.contains(huge));
  EXPECT_FALSE(set.contains("tooltip.mod.100000"));

  const std::string long_key(200, 'l');  // a length of two bytes
  EXPECT_TRUE(set.insert(long_key));
  KeySet moved = std::move(set);
  EXPECT_TRUE(set.empty());  // NOLINT(bugprone-use-after-move)
  set.insert("reused");      // a moved-from set is an empty set again
  EXPECT_EQ(set.size(), 1u);
  for (const std::string_view key : {"tooltip.mod.0", "tooltip.mod.99999"}) EXPECT_TRUE(moved.contains(key)) << key;
  EXPECT_TRUE(moved.contains(long_key));
  EXPECT_TRUE(moved.contains(huge));
  EXPECT_FALSE(moved.contains(std::string(199, 'l')));
  EXPECT_FALSE(moved.contains("reused"));
  EXPECT_EQ(moved.size(), 100002u);
}

// The distinct keys of several sets: each set's size, less the keys some
// earlier set holds.
TEST(KeySet, CountsTheKeysNoOtherSetHolds) {
  std::vector<KeySet> sets(3);
  for (int i = 0; i < 3000; ++i) sets[0].insert("a." + std::to_string(i));
  for (int i = 2000; i < 6000; ++i) sets[1].insert("a." + std::to_string(i));
  for (int i = 0; i < 7000; i += 2) sets[2].insert("a." + std::to_string(i));
  EXPECT_EQ(sets[0].count_not_in({}), 3000u);
  EXPECT_EQ(sets[1].count_not_in(std::span(sets).first(1)), 3000u);  // 3000..5999
  EXPECT_EQ(sets[2].count_not_in(std::span(sets).first(2)), 500u);   // the even ones of 6000..6999
  EXPECT_EQ(sets[2].count_not_in(std::span(sets).subspan(1, 1)), 1500u);
  EXPECT_EQ(KeySet().count_not_in(sets), 0u);
  std::vector<KeySet> with_empty(1);
  EXPECT_EQ(sets[0].count_not_in(with_empty), 3000u);
}

// Never a false "no"; a false "yes" for few of the keys never added.
TEST(KeyFilter, HoldsEveryKeyAddedAndFewOthers) {
  constexpr int kKeys = 50000;
  KeyFilter filter(kKeys);
  for (int i = 0; i < kKeys; ++i) filter.add(KeyFilter::hash_of("item.mod." + std::to_string(i)));
  for (int i = 0; i < kKeys; ++i)
    ASSERT_TRUE(filter.may_contain(KeyFilter::hash_of("item.mod." + std::to_string(i)))) << i;
  int false_yes = 0;
  for (int i = 0; i < kKeys; ++i) false_yes += filter.may_contain(KeyFilter::hash_of("block.other." + std::to_string(i)));
  EXPECT_LT(false_yes, kKeys / 50);
  EXPECT_FALSE(KeyFilter(0).may_contain(KeyFilter::hash_of("anything")));
}

}  // namespace
}  // namespace varnel
