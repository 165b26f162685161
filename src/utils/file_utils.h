// File-system helpers: the archive search and crash-safe file writing.
#pragma once

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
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

// The one conversion between the program's texts (UTF-8: settings, command
// line, archive entries, log lines) and the system's paths. On Windows a
// path holds UTF-16, and std::filesystem would read a narrow text in the ANSI
// code page (breaking every Chinese user name), so nothing else converts.

// A text that names no path: not valid UTF-8 (a lone surrogate escape in a
// config.json, stray bytes), or holding a NUL character.
class PathTextError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A path as text in the platform's path form (UTF-8). Never throws: on
// Windows a name that is not valid UTF-16 shows U+FFFD where it breaks, and
// the long-path prefix \\?\ is not shown.
std::string path_text(const std::filesystem::path& p);

// A relative path as text with "/" between folders on every platform
// (UTF-8), the form archive entries and the instance's record use.
std::string generic_path_text(const std::filesystem::path& p);

// The regular files below `root` whose names end (ASCII case-insensitively)
// in one of `extensions` (empty: every file), as generic_path_text of their
// path relative to `root`, sorted byte-wise so every system lists them
// alike. Recursive or only `root` itself; linked folders are not entered,
// folders that cannot be listed are passed over; a missing `root` gives {}.
std::vector<std::string> files_below(const std::filesystem::path& root, bool recursive,
                                     std::initializer_list<std::string_view> extensions = {});

// A UTF-8 text as a path. Throws PathTextError for text that is not valid
// UTF-8 or holds a NUL, on every platform, rather than naming some other file.
// On Windows "/" becomes "\", and an absolute path too long for the classic
// 260-character limit gets the long-path prefix, so it works on every
// Windows 10/11 whatever the system's long-path setting.
std::filesystem::path path_from_text(std::string_view utf8);

// The form of a path that every Windows call takes whatever its length: a
// path too long for the classic 260-character limit (a folder's name added
// to a shorter one) made absolute, normal and given the long-path prefix.
// Elsewhere, and for a path short enough, the path itself.
std::filesystem::path long_path_form(const std::filesystem::path& p);

// path_from_text for the value of a setting (a config.json key or a command
// line option): its PathTextError names the setting.
std::filesystem::path path_from_setting(std::string_view setting, std::string_view utf8);

// Why Windows could not hold `name` as one file or folder name, or
// std::nullopt when it can: a reserved device name (CON, PRN, AUX, NUL,
// COM1-COM9, LPT1-LPT9, also with any extension and in any letter case), a
// trailing dot or space, or one of the characters < > : " / \ | ? * or a
// control character. Checked on every platform, so that what one system
// writes can be copied to another. The reason is a short Chinese phrase for
// log lines.
std::optional<std::string> windows_name_problem(std::string_view name);

// A file opened for reading at any offset, from any number of threads at
// once (no shared file position): pread on POSIX systems, ReadFile with an
// offset on Windows. Folders open too (is_directory() tells).
class RandomAccessFile {
 public:
  // Throws std::system_error (an errno value, generic category) naming the path.
  explicit RandomAccessFile(const std::filesystem::path& path);
  ~RandomAccessFile();
  RandomAccessFile(const RandomAccessFile&) = delete;
  RandomAccessFile& operator=(const RandomAccessFile&) = delete;

  std::uint64_t size() const { return size_; }
  bool is_directory() const { return directory_; }
  bool is_regular() const { return regular_; }
  // Which file this is (device and file number): the same for two names
  // of one file.
  std::pair<std::uint64_t, std::uint64_t> identity() const { return identity_; }

  // Reads exactly n bytes at offset. Returns 0, or an errno value (EIO when
  // the file ends before).
  int read_at(std::uint64_t offset, std::size_t n, char* out) const;

 private:
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
  std::uint64_t size_ = 0;
  bool directory_ = false;
  bool regular_ = false;
  std::pair<std::uint64_t, std::uint64_t> identity_{0, 0};
};

// std::fopen through the wide API on Windows (the narrow one would read the
// path in the ANSI code page). Returns nullptr with errno set on failure.
std::FILE* open_stdio_file(const std::filesystem::path& path, const char* mode);

// Writes bytes beside the target, then renames over it, so a crash or a full
// disk never leaves a truncated file in place of the previous good one.
// Throws std::system_error (with the system's message) on failure.
void write_file_atomically(const std::filesystem::path& target, std::string_view bytes);

// Many files written crash-safely at once: each goes to a temporary file
// beside its target; commit() puts them all on disk together and then
// renames each over its target. A target that already holds exactly the
// bytes given is left untouched. A crash before the renames leaves every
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
