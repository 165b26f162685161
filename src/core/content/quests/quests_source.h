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
//   - inline texts (1.20.1 and before): with quest_language_keys each text
//     becomes a reference to a language key of Varnel's namespace (see
//     quests.h for the keys): the English goes to the instance's
//     kubejs/assets/varnel_quests/lang/en_us.json when KubeJS is installed
//     (the game always loads it), else into the pack (WARNING: the quest
//     book then needs the pack); the Chinese into the pack. Else, with
//     rewrite_inline_quests, the quest files themselves are rewritten in
//     Chinese (a file none of whose texts changed is not rewritten);
//     otherwise they are left alone and counted so.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/content/content_source.h"
#include "core/content/quests/quest_coverage.h"
#include "core/content/quests/quests.h"
#include "utils/settings.h"

namespace varnel {

struct QuestOptions {
  bool rewrite_inline_quests = false;
  bool quest_language_keys = false;  // wins over rewrite_inline_quests
  static QuestOptions from(const Settings& settings);  // rewrite_inline_quests, quest_language_keys
};

class QuestsSource : public ContentSource {
 public:
  explicit QuestsSource(QuestOptions options) : options_(options) {}

  // The language files of kubejs/assets/varnel_quests/ are Varnel's own
  // output, never the pack author's texts.
  std::vector<std::string> instance_language_namespaces() const override {
    return {std::string(quests::kKeyNamespace)};
  }
  // Reads the quest book and counts its fields and unreadable files.
  void read_instance(const InstanceFiles& files) override;
  // Every unit of the fields the author has no Chinese for; none for inline
  // texts that are not to be rewritten.
  void queue_texts(ContentQueue& queue) override;
  void take_answers(ContentQueue& queue) override;
  // Language keys: the Chinese of every key (and the English, without
  // KubeJS) as the pack's language files.
  std::vector<PackFile> pack_files() override;
  // Puts the translations into the quest book, writes its files and counts
  // the fields. A translation whose format codes differ from its English is
  // not used (WARNING). The texts and units are let go once used (a large
  // quest book holds each text several times over). Language keys: the quest
  // files with their references, and the English for KubeJS.
  void write_instance(InstanceFiles& files) override;
  ContentCoverage coverage() const override { return quests_coverage(coverage_, read_); }

  const quests::QuestBook& book() const { return book_; }
  const std::vector<quests::TextUnit>& units() const { return units_; }
  const QuestCoverage& counts() const { return coverage_; }

 private:
  // Puts the answers into the fields' lines and counts the fields.
  quests::FieldTexts assemble_and_count();
  // Language keys: makes the keyed book once.
  void make_keys();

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
  // The inline book becomes language keys in this run; KubeJS is installed
  // (its assets take the English).
  bool keys_ = false;
  bool kubejs_ = false;
  std::optional<quests::KeyedBook> keyed_;
};

}  // namespace varnel
