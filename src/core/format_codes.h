// The game's format codes in a text and its translation: what the game needs
// to find again in a translated text for it to show without a "Format error",
// with its colours and line breaks in place.
//
// The check of language texts, and the helpers every kind of text's own
// check is made of (a book's or a quest's check lives with its format).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/types.h"

namespace varnel {

// What differs between the codes of an English text and of its translation,
// gathered for one WARNING: each difference a short Chinese phrase, all of
// them joined with "；". Every check of the program says it the same way.
class CodeDifferences {
 public:
  // Adds "<what>: 原文 [a b]，译文 [c]" when the lists differ, as multisets or,
  // with `ordered`, in order too ("无" stands for an empty list).
  void compare(std::string_view what, std::vector<std::string> english, std::vector<std::string> translation,
               bool ordered);
  // Adds "<what>: 原文 n，译文 m" when the counts differ.
  void compare_count(std::string_view what, std::size_t english, std::size_t translation);
  // Adds a phrase of its own (or another check's whole text).
  void add(const std::optional<std::string>& problem);
  // The phrases joined, or nothing when the texts agree.
  std::optional<std::string> text() const;

 private:
  std::vector<std::string> problems_;
};

// A list of codes as the phrases above show it: "a b c", or "无".
std::string code_list_text(const std::vector<std::string>& codes);

// What differs between the game's format codes of an English text and its
// translation, as a short description; nothing when they agree. Compared:
// Java format specifiers (%s, %d, %1$s, %.2f, %%, ...) as a multiset; §
// formatting codes in order; the number of line breaks (real ones and \n
// escapes); {0}-style and $(...)-style placeholders and <tag>s as multisets.
// "% " followed by a word is prose ("50% more"), not a specifier.
std::optional<std::string> format_code_difference(std::string_view english,
                                                  std::string_view translation);

}  // namespace varnel
