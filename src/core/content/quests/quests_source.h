// The instance's quest book (config/ftbquests/quests/) as a content source.
//
// The quest book is read through the originals: a file still holding what
// Varnel wrote reads as the file it replaced, so a later run translates from
// the English, never from its own Chinese.
//   - Language files (the mod's 1.21 versions): lang/zh_cn.snbt (or
//     lang/zh_cn/<same names>) is written with every English key; the pack
//     author's own keys keep the author's text. A key is the author's when
//     its text differs from what Varnel wrote for it last, or Varnel never
//     wrote it: a player's fix of one line keeps that line, and every other
//     key stays Varnel's to update (what Varnel wrote is kept between runs
//     as the source's state, quest-keys.json);
//   - inline texts (1.20.1 and before): the quest files themselves are
//     rewritten, only with rewrite_inline_quests; otherwise they are left
//     alone and counted so. A file none of whose texts changed is not
//     rewritten.
#pragma once

#include <string>
#include <vector>

#include "core/content/content_source.h"
#include "core/content/quests/quest_coverage.h"
#include "core/content/quests/quests.h"
#include "utils/settings.h"

namespace varnel {

struct QuestOptions {
  bool rewrite_inline_quests = false;
  static QuestOptions from(const Settings& settings);  // rewrite_inline_quests
};

class QuestsSource : public ContentSource {
 public:
  explicit QuestsSource(QuestOptions options) : options_(options) {}

  // Reads the quest book and counts its fields and unreadable files.
  void read_instance(const InstanceFiles& files) override;
  // Every unit of the fields the author has no Chinese for; none for inline
  // texts that are not to be rewritten.
  void queue_texts(ContentQueue& queue) override;
  void take_answers(ContentQueue& queue) override;
  // Puts the translations into the quest book, writes its files and counts
  // the fields. A translation whose format codes differ from its English is
  // not used (WARNING). The texts and units are let go once used (a large
  // quest book holds each text several times over).
  void write_instance(InstanceFiles& files) override;
  ContentCoverage coverage() const override { return quests_coverage(coverage_, read_); }

  const quests::QuestBook& book() const { return book_; }
  const std::vector<quests::TextUnit>& units() const { return units_; }
  const QuestCoverage& counts() const { return coverage_; }

 private:
  quests::WrittenKeys load_written_keys(const InstanceFiles& files) const;
  void save_written_keys(InstanceFiles& files, const quests::WrittenKeys& keys) const;

  QuestOptions options_;
  bool read_ = false;  // an instance was read
  quests::WrittenKeys written_keys_;
  quests::QuestBook book_;
  std::vector<quests::TextUnit> units_;
  std::vector<ContentQueue::Handle> handles_;  // one per unit
  std::vector<std::string> texts_;             // the answers, one per unit
  std::vector<AiOutcome> outcomes_;
  QuestCoverage coverage_;
};

}  // namespace varnel
