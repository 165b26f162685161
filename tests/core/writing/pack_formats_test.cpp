// The table of game releases and their resource-pack formats.
#include "core/writing/pack_formats.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace varnel {
namespace {

// Looks releases up by exact string and checks the row each one lands in, then walks the whole
// table for duplicates and for the order of the known-releases text.
TEST(PackFormatsTest, ReleasesFindTheirRow) {
  struct Case {
    const char* release;
    const char* label;  // nullptr: no row
    int pack_format;
  };
  // Null labels mark strings that must find no row: 1.21.0 misses although 1.21.1 matches, and a
  // trailing space is not trimmed.
  const Case cases[] = {
      {"1.13", "1.13 - 1.14.4 (Format 4)", 4},
      {"1.16.1", "1.15 - 1.16.1 (Format 5)", 5},
      {"1.21.1", "1.21 (Format 34)", 34},
      {"1.21.3", "1.21.2 - 1.21.3 (Format 42)", 42},
      {"1.21.4", "1.21.4 (Format 46)", 46},
      {"1.21.8", "1.21.7 - 1.21.8 (Format 64)", 64},
      {"1.21.10", "1.21.9 - 1.21.10 (Format 69)", 69},
      {"1.21.11", "1.21.11 (Format 75)", 75},
      {"26.1.2", "26.1 - 26.1.2 (Format 84)", 84},
      {"26.2", "26.2 (Format 88)", 88},
      {"1.21.0", nullptr, 0},
      {"1.21.4 ", nullptr, 0},
      {"", nullptr, 0},
      {"1.12.2", nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.release);
    const PackFormatRow* row = pack_format_row_for_release(c.release);
    if (c.label == nullptr) {
      EXPECT_EQ(row, nullptr);
      continue;
    }
    // A missing row ends the whole test here, because the next lines dereference it.
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->label, c.label);
    EXPECT_EQ(row->pack_format, c.pack_format);
  }
}

TEST(PackFormatsTest, EveryReleaseBelongsToOneRowAndIsListedOldestFirst) {
  std::set<std::string> seen;
  for (const PackFormatRow& row : pack_format_rows()) {
    ASSERT_FALSE(row.releases.empty()) << row.label;
    // The label names the row's first release.
    EXPECT_EQ(row.label.rfind(row.releases.front(), 0), 0u) << row.label;
    // The set spans all rows, so a release repeated within one row or across two makes insert
    // return false.
    for (const std::string& r : row.releases) EXPECT_TRUE(seen.insert(r).second) << r;
  }
  const std::string known = known_releases_text();
  EXPECT_EQ(known.rfind("1.13, 1.13.1, ", 0), 0u) << known;
  EXPECT_NE(known.find(", 1.21.4, 1.21.5, "), std::string::npos) << known;
  // The last six characters are compared, comma included, so 26.2 must be a whole entry.
  EXPECT_EQ(known.substr(known.size() - 6), ", 26.2") << known;
}

}  // namespace
}  // namespace varnel
