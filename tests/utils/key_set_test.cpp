#include "utils/key_set.h"

#include <gtest/gtest.h>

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

  // The other set's storage is taken over; its keys stay readable after it
  // is gone, keys of every length prefix size among them.
  const std::string long_key(200, 'l');
  {
    KeySet other;
    other.insert("tooltip.mod.5");
    other.insert("new");
    other.insert(long_key);
    other.insert(huge);
    set.insert_all(std::move(other));
    EXPECT_TRUE(other.empty());  // NOLINT(bugprone-use-after-move)
    other.insert("reused");      // a moved-from set is an empty set again
    EXPECT_EQ(other.size(), 1u);
  }
  EXPECT_EQ(set.size(), 100003u);
  set.insert("after");  // into a chunk of its own again, not the other's
  KeySet moved = std::move(set);
  for (const std::string_view key : {"new", "tooltip.mod.99999", "after", "tooltip.mod.5"})
    EXPECT_TRUE(moved.contains(key)) << key;
  EXPECT_TRUE(moved.contains(long_key));
  EXPECT_FALSE(moved.contains(std::string(199, 'l')));
  EXPECT_FALSE(moved.contains("reused"));
  EXPECT_EQ(moved.size(), 100004u);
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
