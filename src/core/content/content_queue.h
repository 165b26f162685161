// The texts of the pack's content sources (guide books, quest lines) on
// their way through the AI stage. A source adds each text it wants
// translated and keeps the handle it gets back; once the stage is done, it
// reads each text's answer and outcome by that handle. The queue keeps the
// texts, so a source need not keep a table of its own while the stage works.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/types.h"

namespace varnel {

class ContentQueue {
 public:
  using Handle = std::uint32_t;
  static constexpr Handle kNone = UINT32_MAX;  // no text queued

  // Queues one text. `table` names the source's texts in log lines and
  // scopes glossary terms (a literal: the queue keeps only the view); `key`
  // names this text ("patchouli:ns:book/entries/a.json#pages[0].text").
  // `check` is what its answers must pass.
  Handle add(std::string_view table, std::string key, std::string english, FormatCheck check);

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  // One item per text, in the order added, viewing the queue (which must
  // not change while the items are in use).
  void append_items(std::vector<AiItem>& items) const;

  // What the AI stage made of a text: the answer it wrote (or the English
  // when none was written) and how it got it (no_key until the stage ran).
  const std::string& text(Handle h) const { return entries_[h].text; }
  FormatCheck check(Handle h) const { return entries_[h].check; }
  AiOutcome outcome(Handle h) const { return entries_[h].outcome; }
  // The text came back from the AI service or the memory, changed.
  bool translated(Handle h) const {
    return entries_[h].outcome == AiOutcome::translated || entries_[h].outcome == AiOutcome::from_memory;
  }
  // Moves the text out (it is then empty in the queue).
  std::string take(Handle h) { return std::move(entries_[h].text); }

  // The AI stage's part: what became of the text, and its answer when one
  // was written.
  void record(Handle h, AiOutcome outcome, const std::string* answer);

 private:
  struct Entry {
    std::string_view table;
    std::string key;
    std::string text;  // the English until an answer is written
    FormatCheck check = nullptr;
    AiOutcome outcome = AiOutcome::no_key;
  };
  std::deque<Entry> entries_;  // a deque: items view the entries while more are added
};

}  // namespace varnel
