// A run's work on the game instance (the folder a launcher makes: mods/,
// config/, kubejs/, resourcepacks/, options.txt), after the pack is written:
// the quest book's Chinese files, and the pack installed as one zip and
// switched on in options.txt. Every file goes through the instance's record
// of changes (instance.h): its original is backed up below .varnel/ first,
// and `varnel-cli --instance DIR --restore` (or the window's "还原实例") puts
// it back.
//
// The quest book is read through the originals: a file still holding what
// Varnel wrote reads as the file it replaced, so a later run translates from
// the English, never from its own Chinese.
//   - Language files (the mod's 1.21 versions): lang/zh_cn.snbt (or
//     lang/zh_cn/<same names>) is written with every English key; the pack
//     author's own keys keep the author's text. A key is the author's when
//     its text differs from what Varnel wrote for it last, or Varnel never
//     wrote it: a player's fix of one line keeps that line, and every other
//     key stays Varnel's to update;
//   - inline texts (1.20.1 and before): the quest files themselves are
//     rewritten, only with rewrite_inline_quests; otherwise they are left
//     alone and counted so. A file none of whose texts changed is not
//     rewritten.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/translating/ai_stage.h"
#include "core/writing/instance.h"
#include "core/content/quests/quests.h"
#include "core/writing/run_report.h"
#include "core/types.h"
#include "utils/settings.h"

namespace varnel {

struct InstanceOptions {
  std::filesystem::path dir;  // empty: the run has no instance
  bool rewrite_inline_quests = false;
  bool install_pack = false;
  bool set_game_language = false;  // with install_pack: lang:zh_cn in options.txt

  // From instance_dir, rewrite_inline_quests, install_pack and
  // set_game_language.
  static InstanceOptions from(const Settings& settings);
};

// The texts of the quest units handed to the translator and what became of
// each: one of each per unit, in the units' order.
struct QuestTexts {
  std::vector<std::string> texts;
  std::vector<AiOutcome> outcomes;
};

// The file name the installed pack takes in resourcepacks/: the output
// folder's own name with ".zip" ("Varnel-zh_cn.zip" for a folder without a
// usable name, such as a drive's root).
std::string pack_zip_name(const std::filesystem::path& output_dir);

class InstanceStage {
 public:
  // Reads the instance's record of earlier changes. Throws
  // instance::InstanceError when the folder is missing or the record cannot
  // be read.
  explicit InstanceStage(InstanceOptions options);

  const InstanceOptions& options() const { return options_; }

  // Reads the quest book (through the originals) and sets the layout, the
  // number of fields and the unreadable files in `coverage`.
  void read_quests(QuestCoverage& coverage);
  const quests::QuestBook& quest_book() const { return book_; }
  // The texts to translate: every unit of the fields the author has no
  // Chinese for; none for inline texts that are not to be rewritten.
  const std::vector<quests::TextUnit>& quest_units() const { return units_; }

  // Puts the translations into the quest book, writes its files into the
  // instance and counts the fields in `coverage`. A translation whose format
  // codes differ from its English is not used (WARNING). Throws
  // instance::InstanceError when a file or its backup cannot be written.
  // The translations and the units are let go as soon as they are used (a
  // large quest book holds each text several times over): afterwards
  // quest_units() is empty.
  void write_quests(QuestTexts texts, QuestCoverage& coverage);

  // Writes the pack's files (below output_dir, as the builder lists them) as
  // resourcepacks/<pack_zip_name> and puts it last in options.txt's
  // resourcePacks, on top of the others (WARNING when the game seems to be
  // running). Throws instance::InstanceError, ZipWriteError or
  // std::system_error (a pack file that cannot be read).
  void install_pack(const std::filesystem::path& output_dir, const std::vector<std::string>& pack_files);

  // The files this run wrote (or found holding what it would write), below
  // the instance folder, in writing order; the installed zip's path.
  const std::vector<std::string>& written() const { return written_; }
  const std::string& installed_pack() const { return installed_; }

  // The run's closing lines: each file written into the instance and how to
  // undo it. Nothing when no file was written.
  void log_summary() const;

 private:
  // Through the record; false when the path is refused (WARNING logged).
  bool write(const std::string& relative, std::string_view bytes);

  // What Varnel wrote for each quest key it translated (see
  // quests::read_quest_book), kept below .varnel/ between runs.
  quests::WrittenKeys load_written_keys() const;
  void save_written_keys(const quests::WrittenKeys& keys);

  InstanceOptions options_;
  instance::InstanceChanges changes_;
  quests::WrittenKeys written_keys_;
  quests::QuestBook book_;
  std::vector<quests::TextUnit> units_;
  std::vector<std::string> written_;
  std::string installed_;
};

}  // namespace varnel
