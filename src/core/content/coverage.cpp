/*
 * Joins labelled counts into one text, in the caller's order.
 */
#include "core/content/coverage.h"

namespace varnel {

std::string counts_text(std::initializer_list<std::pair<const char*, std::size_t>> counts) {
  std::string out;
  for (const auto& [label, n] : counts) {
    if (n == 0) continue;
    // Testing the output keeps skipped leading zeros from leaving a separator.
    if (!out.empty()) out += "，";
    out += std::string(label) + " " + std::to_string(n);
  }
  return out;
}

}  // namespace varnel
