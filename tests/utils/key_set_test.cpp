#include "utils/key_set.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varnel {
namespace {

TEST(KeySet, HoldsEachKeyOnceWhetherCopiedOrViewed) {
  KeySet set;
  std::string viewed = "item.mod.viewed";
  EXPECT_TRUE(set.insert("item.mod.copied"));
  EXPECT_TRUE(set.insert_view(viewed));
  EXPECT_TRUE(set.insert(""));
  EXPECT_FALSE(set.insert("item.mod.copied"));
  EXPECT_FALSE(set.insert(std::string("item.mod.viewed")));
  EXPECT_FALSE(set.insert_view(""));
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

  KeySet other;
  other.insert("tooltip.mod.5");
  other.insert("new");
  set.insert_all(other);
  EXPECT_EQ(set.size(), 100002u);
  KeySet moved = std::move(set);
  EXPECT_TRUE(moved.contains("new"));
  EXPECT_TRUE(moved.contains("tooltip.mod.99999"));
}

}  // namespace
}  // namespace varnel
