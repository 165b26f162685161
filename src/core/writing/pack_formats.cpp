#include "core/writing/pack_formats.h"

namespace varnel {

const std::vector<PackFormatRow>& pack_format_rows() {
  // Resource-pack formats (not the data-pack numbers, which differ). Source:
  // the Minecraft Wiki, "Pack format" page and the "Resource pack format"
  // line of each version page (minecraft.wiki, as of June 2026); cross-checked
  // against the release notes on minecraft.net (e.g. 26.1 Pre-Release 1:
  // "Resource Pack version 84") and independently kept tables of the release
  // clients' version.json. From 1.21.9 on the game gives the format as
  // major.minor; every release here has minor 0. 26.2 is the newest release
  // documented there.
  static const std::vector<PackFormatRow> rows = {
      {"26.2 (Format 88)", 88, {"26.2"}},
      {"26.1 - 26.1.2 (Format 84)", 84, {"26.1", "26.1.1", "26.1.2"}},
      {"1.21.11 (Format 75)", 75, {"1.21.11"}},
      {"1.21.9 - 1.21.10 (Format 69)", 69, {"1.21.9", "1.21.10"}},
      {"1.21.7 - 1.21.8 (Format 64)", 64, {"1.21.7", "1.21.8"}},
      {"1.21.6 (Format 63)", 63, {"1.21.6"}},
      {"1.21.5 (Format 55)", 55, {"1.21.5"}},
      {"1.21.4 (Format 46)", 46, {"1.21.4"}},
      {"1.21.2 - 1.21.3 (Format 42)", 42, {"1.21.2", "1.21.3"}},
      // The rows of earlier versions of Varnel, unchanged (their labels are
      // stored in presets).
      {"1.21 (Format 34)", 34, {"1.21", "1.21.1"}},
      {"1.20.5 - 1.20.6 (Format 32)", 32, {"1.20.5", "1.20.6"}},
      {"1.20.3 - 1.20.4 (Format 22)", 22, {"1.20.3", "1.20.4"}},
      {"1.20.2 (Format 18)", 18, {"1.20.2"}},
      {"1.20 - 1.20.1 (Format 15)", 15, {"1.20", "1.20.1"}},
      {"1.19.4 (Format 13)", 13, {"1.19.4"}},
      {"1.19.3 (Format 12)", 12, {"1.19.3"}},
      {"1.19 - 1.19.2 (Format 9)", 9, {"1.19", "1.19.1", "1.19.2"}},
      {"1.18 - 1.18.2 (Format 8)", 8, {"1.18", "1.18.1", "1.18.2"}},
      {"1.17 - 1.17.1 (Format 7)", 7, {"1.17", "1.17.1"}},
      {"1.16.2 - 1.16.5 (Format 6)", 6, {"1.16.2", "1.16.3", "1.16.4", "1.16.5"}},
      {"1.15 - 1.16.1 (Format 5)", 5, {"1.15", "1.15.1", "1.15.2", "1.16", "1.16.1"}},
      {"1.13 - 1.14.4 (Format 4)", 4,
       {"1.13", "1.13.1", "1.13.2", "1.14", "1.14.1", "1.14.2", "1.14.3", "1.14.4"}},
  };
  return rows;
}

const PackFormatRow* pack_format_row_for_release(std::string_view release) {
  for (const PackFormatRow& row : pack_format_rows()) {
    for (const std::string& r : row.releases) {
      if (r == release) return &row;
    }
  }
  return nullptr;
}

std::string known_releases_text() {
  std::string out;
  const auto& rows = pack_format_rows();
  for (auto row = rows.rbegin(); row != rows.rend(); ++row) {
    for (const std::string& r : row->releases) {
      if (!out.empty()) out += ", ";
      out += r;
    }
  }
  return out;
}

}  // namespace varnel
