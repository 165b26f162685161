// File-system helpers: the archive search and crash-safe file writing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <string_view>
#include <system_error>
#include <vector>

namespace varnel {

// Every entry at any depth below directory whose own name matches the
// shell-style wildcard pattern, ignoring letter case. A folder's own matches
// come first in the order the system lists them, then each subfolder's,
// depth first; nothing is sorted. Folders match too (a folder named x.jar is
// listed); symbolic links to folders are not entered; folders that cannot be
// listed are passed over. A missing directory logs a warning and gives {}.
std::vector<std::filesystem::path> find_files_in_dir(const std::filesystem::path& directory,
                                                     std::string_view pattern);

// Case-insensitive shell wildcard match of a whole name: "*", "?", "[set]",
// "[!set]". Non-ASCII characters compare exactly.
bool wildcard_match(std::string_view pattern, std::string_view name);

// A path as text in the platform's path form (UTF-8).
std::string path_text(const std::filesystem::path& p);

// A UTF-8 text as a path.
std::filesystem::path path_from_text(std::string_view utf8);

// Writes bytes beside the target, then renames over it, so a crash or a full
// disk never leaves a truncated file in place of the previous good one.
// Throws std::system_error (with the system's message) on failure.
void write_file_atomically(const std::filesystem::path& target, std::string_view bytes);

// Many files written crash-safely at once: each goes to a temporary file
// beside its target; commit() puts them all on disk together and then
// renames each over its target. A target that already holds exactly the
// bytes given is left untouched (on POSIX systems). A crash before the renames leaves every
// target as it was (and stray "<name>.tmp-<pid>-<n>" files); a crash during
// them leaves each target either old or new, never partly written.
// Temporaries not committed are removed when the batch goes away.
class AtomicFileBatch {
 public:
  // A failure of commit(): `index` is the write() call whose file failed,
  // counting the calls that did not throw.
  // Targets renamed before the failure stay; no temporary is left behind.
  class CommitError : public std::system_error {
   public:
    CommitError(std::size_t index, const std::system_error& e) : std::system_error(e), index(index) {}
    std::size_t index;
  };

  AtomicFileBatch();
  ~AtomicFileBatch();
  AtomicFileBatch(const AtomicFileBatch&) = delete;
  AtomicFileBatch& operator=(const AtomicFileBatch&) = delete;

  // Writes the temporary file of target (not yet flushed to disk), unless
  // the target holds these bytes already. Throws std::system_error naming
  // the target, also when the target is a folder.
  void write(const std::filesystem::path& target, std::string_view bytes);
  // Flushes every temporary to disk, then renames each over its target, in
  // write order. Throws CommitError.
  void commit();
  // The files waiting for commit() (targets left untouched not counted).
  std::size_t size() const { return pending_.size(); }

 private:
  struct Pending {
    std::filesystem::path target, tmp;
    std::size_t index;  // of the write() call, as in CommitError
  };
  void discard();  // removes every temporary not renamed yet
  int pid_;
  std::size_t writes_ = 0;  // write() calls that did not throw
  std::vector<Pending> pending_;
  // The files (device, inode) reached by this batch's writes so far.
  std::set<std::pair<std::uintmax_t, std::uintmax_t>> seen_;
};

// The whole content of a file; throws std::system_error on failure.
std::string read_whole_file(const std::filesystem::path& path);

// Moves a damaged file out of the way, to the first of path.bak, path.bak.1,
// ... that is free, unless one of them already holds the same bytes: then the
// file is removed, its content being kept there (a file that keeps coming back
// damaged does not pile up copies). Afterwards path no longer exists. Returns
// where the content is kept; throws std::filesystem::filesystem_error or
// std::system_error when the file can be neither moved nor removed.
std::filesystem::path move_damaged_file_aside(const std::filesystem::path& path);

}  // namespace varnel
