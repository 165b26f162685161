/*
 * Stores texts in the order added, with a text's position as its handle; append_items() puts the
 * same number into each item so that record() can be told which entry an answer belongs to.
 */
#include "core/content/content_queue.h"

#include <utility>

namespace varnel {

ContentQueue::Handle ContentQueue::add(std::string_view table, std::string key, std::string english,
                                       FormatCheck check) {
  entries_.push_back(Entry{table, std::move(key), std::move(english), check, AiOutcome::no_key});
  return static_cast<Handle>(entries_.size() - 1);
}

void ContentQueue::append_items(std::vector<AiItem>& items) const {
  items.reserve(items.size() + entries_.size());
  Handle h = 0;
  for (const Entry& e : entries_) {
    AiItem item;
    item.namespace_ = e.table;
    item.key = e.key;
    item.english = e.text;
    item.content = h++;
    items.push_back(item);
  }
}

void ContentQueue::record(Handle h, AiOutcome outcome, const std::string* answer) {
  Entry& e = entries_[h];
  e.outcome = outcome;
  // A null answer leaves the English in place.
  if (answer) e.text = *answer;
}

}  // namespace varnel
