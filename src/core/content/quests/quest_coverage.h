// The quest book's part of a run's coverage: how many of its fields (keys of
// its language files, or inline texts) got Chinese from where, and the same
// in the form every renderer of the coverage reads.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/content/coverage.h"

namespace varnel {

// The quest book of the game instance (config/ftbquests/quests/). A field is
// a key of the language files, or one inline text (a title, a description).
struct QuestCoverage {
  std::string layout;  // "lang_files", "inline", or empty: no quest book (or no instance)
  std::size_t fields = 0;
  std::size_t from_author = 0;  // the pack author's own zh_cn quest file has the key
  std::size_t from_memory = 0;  // a line of it came from the translation memory
  std::size_t from_ai = 0;      // a line of it came from the AI service
  std::size_t english = 0;      // stays English: nothing translated (or nothing to translate)
  std::size_t left_alone = 0;   // inline fields left English: neither rewrite_inline_quests nor quest_language_keys is on
  // Fields that are references to language keys the pack already has
  // ("{modpack.quest.title}"): the language files translate them, not the
  // quest book (counted neither English nor left alone).
  std::size_t key_references = 0;
  // Inline texts made language keys (quest_language_keys), and the file
  // (below the instance, or the pack's) their English went to.
  std::size_t language_keys = 0;
  std::string keys_english_in;
  std::vector<std::string> unreadable;  // quest files (below the instance) that did not read
  std::size_t chinese() const { return from_author + from_memory + from_ai; }
};

// The quest book's part of the report: one row with its counts, what the
// layout means, the command line's and the window's lines, and the report's
// `quests` member as its first version had it. Without an instance there is
// no quest book to speak of: nothing but that member.
ContentCoverage quests_coverage(const QuestCoverage& quests, bool with_instance);

// The two options that translate an inline quest book, as the window and the
// command line name them: “<label>” (--option) 或 “<label>” (--option).
std::string inline_quest_options_text();

}  // namespace varnel
