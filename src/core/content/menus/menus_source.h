// The instance's menu texts as a content source: FancyMenu's own
// localization files, config/fancymenu/custom_locals/<folder>/en_us.local
// (menu_locals.h has their format).
//
// FancyMenu shows a key's text in the game's language when a <lang>.local of
// that language has it, else the English one. So each en_us.local gets a
// zh_cn.local beside it, written into the instance (backed up, undone by
// --restore): the English file's lines, comments and layout, each value
// replaced by its translation (the English where there is none). The English
// is read through its original, so a later run never reads Varnel's output.
//
// A zh_cn.local the pack author shipped (one Varnel did not write, or one
// changed since Varnel wrote it) is the author's Chinese: its lines stay as
// they are, byte for byte. Only keys it lacks (which FancyMenu would show in
// English) are translated and added at its end, so the player reads every
// menu text in Chinese and the author's own words win wherever they exist.
//
// A run that translates nothing (no API key, every answer refused) writes no
// file: FancyMenu shows the English anyway, and a file an earlier run wrote
// keeps its Chinese.
//
// FancyMenu's newest versions read no .local files but <locale>.json,
// .lang and .properties files at any depth (menu_dictionary.h), and ask the
// game's own language data first. Their en_us texts are translated into the
// pack (assets/varnel_menus/lang/zh_cn.json), nothing is written into the
// instance; a key the author's own zh_cn files give is left to them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/content/content_source.h"
#include "core/content/menus/menu_dictionary.h"
#include "core/content/menus/menu_locals.h"

namespace varnel {

// How one menu file's texts ended, for the report.
struct MenuFileCounts {
  std::size_t texts = 0;        // entries of the English file
  std::size_t from_author = 0;  // the author's zh_cn.local has the key
  std::size_t from_memory = 0;
  std::size_t from_ai = 0;
  std::size_t english = 0;      // stays English: not translated, refused, or nothing to translate
};

class MenusSource : public ContentSource {
 public:
  void read_instance(const InstanceFiles& files) override;
  // Leaves out the newest FancyMenu's keys that a language file of the run
  // has: the game's language data answers those first, so FancyMenu never
  // shows its own text for them, and a Chinese one in the pack would
  // replace the mod's.
  void plan(const ContentPlanContext& context) override;
  void queue_texts(ContentQueue& queue) override;
  // Takes each answer that keeps its codes (WARNING and English otherwise).
  void take_answers(ContentQueue& queue) override;
  std::vector<PackFile> pack_files() override;
  void write_instance(InstanceFiles& files) override;
  ContentCoverage coverage() const override;

  // The newest FancyMenu's texts: the en_us dictionary its files make.
  struct Dictionary {
    std::vector<std::string> files;  // the en_us files, below the instance, in FancyMenu's order
    menu_dictionary::Entries entries;                // key → English, in FancyMenu's order
    std::unordered_set<std::string> author_keys;  // keys the author's zh_cn files give
    std::vector<ContentQueue::Handle> handles;              // one per entry
    std::vector<std::optional<std::string>> translations;  // one per entry
    MenuFileCounts counts;
  };
  const Dictionary& dictionary() const { return dictionary_; }

  struct MenuFile {
    std::string folder;   // below the instance: config/fancymenu/custom_locals/<name>
    menu_locals::LocalFile english;
    // The pack author's zh_cn.local as it was before Varnel wrote there.
    std::optional<std::string> author;
    std::unordered_set<std::string> author_keys;
    std::vector<ContentQueue::Handle> handles;              // one per English line
    std::vector<std::optional<std::string>> translations;  // one per English line: an answer taken
    MenuFileCounts counts;

    std::string english_path() const;
    std::string chinese_path() const;
  };
  const std::vector<MenuFile>& files() const { return files_; }

  // What write_instance puts in a file's zh_cn.local; nothing: no file is
  // written (no translation to give).
  static std::optional<std::string> chinese_text(const MenuFile& file);

 private:
  bool read_ = false;  // an instance was read
  std::vector<MenuFile> files_;
  Dictionary dictionary_;
  std::vector<std::string> unreadable_;

  void read_dictionary(const InstanceFiles& files);
};

}  // namespace varnel
