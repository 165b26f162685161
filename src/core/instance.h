// Safe changes to a game instance folder (the folder a launcher makes:
// mods/, config/, kubejs/, resourcepacks/, options.txt) and their undo.
//
// Before Varnel first changes or adds a file of the instance, it records
// the file: the original bytes go to .varnel/backup/<same relative path>
// (or the record says the file did not exist), and .varnel/manifest.json
// lists every file Varnel wrote with a SHA-256 hash of the bytes written,
// and every folder it created. A second run keeps the first original: a
// file already recorded is never backed up again, so Varnel's own output
// never becomes an "original". restore() puts every original back, deletes
// what Varnel added, removes the folders it created when they are empty,
// and last removes .varnel/: the instance is then byte for byte what it
// was. A file changed after Varnel wrote it (its hash is no longer the one
// recorded) is not lost: it is kept beside as <name>.varnel-conflict, with a
// WARNING, before the original goes back.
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
  // exists but cannot be read.
  explicit InstanceChanges(std::filesystem::path instance_dir);

  const std::filesystem::path& dir() const { return dir_; }

  // Writes the bytes to the file (crash-safe: write_file_atomically),
  // recording its original first if Varnel has not changed it before. A
  // file that holds these bytes already is left untouched. Returns false
  // when the path is refused (WARNING logged). Throws InstanceError when
  // the file, its backup or the record cannot be written.
  bool write_file(std::string_view relative, std::string_view bytes);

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
};

struct RestoreReport {
  std::vector<std::string> restored;   // originals put back
  std::vector<std::string> removed;    // files Varnel had added, deleted
  std::vector<std::string> conflicts;  // "<file>.varnel-conflict" copies of files changed since Varnel wrote them
  std::vector<std::string> failed;     // files that could not be restored (ERROR logged); .varnel/ is then kept
  bool nothing_to_restore = false;     // the instance has no record of Varnel's changes
};

// Undoes every change Varnel recorded in the instance (see above). Logs
// what it does. Throws InstanceError when the record cannot be read.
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
std::string edit_options_text(std::string_view original, std::string_view pack_zip_name, bool set_chinese);

// Edits the instance's options.txt as above, through `changes` (so restore
// undoes it). Logs a WARNING when the game seems to be running, since the
// game writes options.txt when it exits. Returns false when the file could
// not be written because its path is refused.
bool install_in_options(InstanceChanges& changes, std::string_view pack_zip_name, bool set_chinese);

// True when logs/latest.log of the instance was written in the last minute:
// the game is probably running.
bool game_probably_running(const std::filesystem::path& instance_dir);

}  // namespace varnel::instance
