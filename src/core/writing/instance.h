// Safe changes to a game instance folder (the folder a launcher makes:
// mods/, config/, kubejs/, resourcepacks/, options.txt) and their undo.
//
// Before Varnel changes or adds a file of the instance, it records the file:
// the version it is about to replace goes to .varnel/backup/<same relative
// path> (or the record says the file did not exist), and
// .varnel/manifest.json lists every file Varnel wrote with a SHA-256 hash of
// the bytes written, and every folder it created. The backup always holds
// the newest version Varnel did not write: a file Varnel wrote before and
// that still holds those bytes is not backed up again (Varnel's own output
// never becomes an "original"), but one that the player, the game or a
// modpack update changed since Varnel's last write is backed up anew before
// Varnel writes it again, so that restore gives back that change.
//
// restore() puts every backup back where the file still holds what Varnel
// last wrote, deletes what Varnel added, removes the folders it created when
// they are empty, and last removes .varnel/: the instance is then byte for
// byte what it was before Varnel's last write of each file. A file changed
// since Varnel's last write is never clobbered: it is kept as it is, with a
// WARNING. options.txt is the exception the game makes necessary: the game
// rewrites it whenever it exits, so when it has changed since the install,
// restore edits the current file instead, removing Varnel's pack entry and
// setting lang back only while it still holds the value Varnel set.
//
// The record is checked before it is trusted: a damaged manifest, or
// backups without a manifest, stop every write and the restore with a
// message that says where the backups are, so no backup of an original is
// ever overwritten. Every path in it, folders included, must be a relative
// path inside the instance, and .varnel/ with everything below it must be a
// real folder, not a symbolic link.
//
// Paths are given relative to the instance folder. Absolute paths, paths
// with "..", paths into .varnel/ and paths that a symbolic link (the file
// itself or any folder on the way) leads out of the instance folder are
// refused with a WARNING. A link that stays inside is followed: the record
// and the writing are about the file it leads to.
//
// Not for use by several threads or processes at once.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::instance {

// Varnel's own folder inside the instance.
inline constexpr std::string_view kStateDir = ".varnel";

// A failure to read the record or to write a file; what() is the log text.
class InstanceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};


// The path below the instance folder that `relative` stands for ("/"
// between folders, links inside the folder followed), or nothing when it is
// refused (logged at WARNING).
std::optional<std::string> safe_relative(const std::filesystem::path& instance_dir, std::string_view relative);

class InstanceChanges {
 public:
  // Reads the record of earlier runs, if any. Throws InstanceError when it
  // exists but cannot be read, when backups exist without it, or when
  // .varnel is not a real folder: the message says what is wrong and where
  // the backups are.
  explicit InstanceChanges(std::filesystem::path instance_dir);

  const std::filesystem::path& dir() const { return dir_; }

  // Writes the bytes to the file (crash-safe: write_file_atomically),
  // backing up the version it replaces first unless that is what Varnel
  // wrote there last (see above). A file that holds these bytes already is
  // left untouched. Returns false when the path is refused (WARNING
  // logged). Throws InstanceError when the file, its backup or the record
  // cannot be written.
  bool write_file(std::string_view relative, std::string_view bytes);

  // Deletes a file Varnel wrote, while it still holds what Varnel wrote
  // (its record stays, so restore puts back what was there before). True
  // when it was deleted.
  bool remove_written_file(std::string_view relative);

  // A file of Varnel's own below .varnel/ (notes for later runs, not a file
  // of the instance; restore removes it with the rest). `name` is a plain
  // file name. Nothing when there is none. Throws InstanceError.
  std::optional<std::string> read_state_file(std::string_view name) const;
  void write_state_file(std::string_view name, std::string_view bytes);

  // Whether Varnel has written this file (any run).
  bool wrote(std::string_view relative) const;

  // What the install did to options.txt, so that restore can undo just that
  // in a file the game has rewritten since.
  struct OptionsRecord {
    std::string pack_entry;                 // "file/<zip>" as listed in resourcePacks; empty: none
    bool entry_was_listed = false;          // the entry was there before Varnel's first install
    std::string lang_set;                   // the lang value Varnel set; empty: lang untouched
    std::optional<std::string> lang_before; // lang before Varnel set it (nothing: no lang line)
  };
  const OptionsRecord& options_record() const { return options_; }
  // Stored in the record at once.
  void set_options_record(OptionsRecord record);

  // The file as the instance had it before Varnel, while the file is still
  // the one Varnel wrote (nothing when it did not exist then); otherwise,
  // as it is now (changed by the user or a pack update since, or never
  // written by Varnel). Nothing for a file that does not exist or a refused
  // path. Throws InstanceError when a file cannot be read.
  std::optional<std::string> read_original(std::string_view relative) const;

  // The file as it is now; nothing when it does not exist or the path is refused.
  std::optional<std::string> read_current(std::string_view relative) const;

  // The files Varnel has written into this instance (all runs), in the
  // order it first wrote them.
  std::vector<std::string> written_files() const;
  bool has_changes() const { return !files_.empty(); }

  // The record: every file written (path below the instance folder, whether
  // it existed before, the hashes of its original and of what was written)
  // and the folders Varnel created, in the order they were first written or made.
  struct FileRecord {
    std::string path;
    bool existed = false;
    std::string original_sha256;  // when it existed
    std::string written_sha256;
  };
  const std::vector<FileRecord>& records() const { return files_; }
  const std::vector<std::string>& created_folders() const { return created_folders_; }

 private:
  void save_record() const;
  FileRecord* find(std::string_view path);
  const FileRecord* find(std::string_view path) const;

  std::filesystem::path dir_;
  std::vector<FileRecord> files_;
  std::vector<std::string> created_folders_;
  OptionsRecord options_;
};

// What restore does with one recorded file.
enum class RestoreAction {
  kPutBack,      // the backup goes back (the file holds what Varnel wrote, or is gone)
  kRemove,       // Varnel added it and it still holds what Varnel wrote: deleted
  kEditOptions,  // options.txt rewritten by the game since: Varnel's entry and lang taken out
  kKeepChanged,  // changed since Varnel's last write: kept as it is
  kNothing,      // already as it was (an added file deleted since, a backup already in place)
};

struct RestoreStep {
  std::string path;  // below the instance folder
  RestoreAction action = RestoreAction::kNothing;
};

// What restore() would do now, in the order it does it. Empty when the
// instance has no record. Throws InstanceError when the record is damaged
// or missing while backups exist.
std::vector<RestoreStep> plan_restore(const std::filesystem::path& instance_dir);

// Whether the instance holds anything of Varnel's to restore (a record, or
// backups without one). Cheap: for enabling a button.
bool has_varnel_state(const std::filesystem::path& instance_dir);

struct RestoreReport {
  std::vector<std::string> restored;      // backups put back, options.txt edited back
  std::vector<std::string> removed;       // files Varnel had added, deleted
  std::vector<std::string> kept_changed;  // changed since Varnel wrote them: left as they are (WARNING)
  std::vector<std::string> failed;        // files that could not be restored (ERROR logged); .varnel/ is then kept
  bool nothing_to_restore = false;        // the instance has no record of Varnel's changes
};

// Undoes every change Varnel recorded in the instance (see above). Logs
// what it does, and a WARNING when the game seems to be running. Throws
// InstanceError when the record is damaged or missing while backups exist
// (nothing is changed then).
RestoreReport restore(const std::filesystem::path& instance_dir);

// options.txt with the resource pack "file/<pack_zip_name>" as the last
// entry of resourcePacks (on top of the others in the game): added once,
// moved to the end when listed elsewhere, left as it is when it is last
// already. With set_chinese, also lang:zh_cn. Every other line keeps its
// bytes, CR LF line breaks included; lines that are missing are added at
// the end. Empty `original` (no options.txt): just the resourcePacks line
// (with "vanilla" first, as the game lists it), and lang:zh_cn when asked.
// incompatibleResourcePacks is left alone: an entry there only keeps the
// pack switched on if the game finds its pack format unfit, and the game
// drops it itself once the pack fits.
// `replaced_entry` (an earlier "file/<zip>" of Varnel's, such as one made
// under another output name) is taken out of resourcePacks.
std::string edit_options_text(std::string_view original, std::string_view pack_zip_name, bool set_chinese,
                              std::string_view replaced_entry = {});

// options.txt with `entry` taken out of resourcePacks and
// incompatibleResourcePacks, and lang set to `lang_before` (the line
// removed when there was none) while it still reads `lang_set`; every other
// line keeps its bytes.
std::string unedit_options_text(std::string_view current, std::string_view entry, std::string_view lang_set,
                                const std::optional<std::string>& lang_before);

// The value of the `name:` line of options.txt, if there is one.
std::optional<std::string> options_value(std::string_view options, std::string_view name);

// Edits the instance's options.txt as above, through `changes` (so restore
// undoes it), replacing the entry of an earlier install under another name,
// and records what it changed (OptionsRecord). Logs a WARNING when the game
// seems to be running, since the game writes options.txt when it exits.
// Returns false when the file could not be written because its path is refused.
bool install_in_options(InstanceChanges& changes, std::string_view pack_zip_name, bool set_chinese);

// True when logs/latest.log of the instance was written in the last minute:
// the game is probably running.
bool game_probably_running(const std::filesystem::path& instance_dir);

}  // namespace varnel::instance
