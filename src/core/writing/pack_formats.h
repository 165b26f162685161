// The game releases a pack can be made for, and the resource-pack format
// number of each: one row per range of releases sharing a format, newest
// first. The pack settings tab offers the rows' labels in this order;
// varnel-cli finds a row by release.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace varnel {

struct PackFormatRow {
  std::string label;                  // "1.21.9 - 1.21.10 (Format 69)", stored as pack_format_key
  int pack_format;                    // the resource-pack format number
  std::vector<std::string> releases;  // every release of the range, oldest first
};

// All rows, newest first.
const std::vector<PackFormatRow>& pack_format_rows();

// The row whose range holds `release` (exact text, such as "1.21.4"), or
// nullptr when no row does.
const PackFormatRow* pack_format_row_for_release(std::string_view release);

// Every release of the table, oldest first, joined by ", " (for messages).
std::string known_releases_text();

// From this resource-pack format on the game reads min_format/max_format
// from pack.mcmeta (and pack_format only as an optional extra).
inline constexpr int kFirstRangeFieldPackFormat = 65;

}  // namespace varnel
