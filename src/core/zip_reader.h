// Reading mod jars and community packs: the entries of a ZIP archive in
// central-directory order with their names prepared, and the whole content of
// one entry, decompressed and checked.
//
// libzip does the decompression (stored, deflate, bzip2) and the CRC test;
// LZMA entries are decoded with liblzma, since libzip is often built without
// it. The central directory is also walked here, because libzip hides the
// general-purpose flags (UTF-8 names, encryption, patched data), decodes
// code-page-437 names differently, and never looks at local headers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct zip;
struct zip_file;

namespace varnel {

// The archive cannot be read as a ZIP archive (not a ZIP file, damaged
// directory, damaged or mismatching local header), or the system failed
// while opening it, reading its directory or opening an entry. Callers skip
// the rest of the archive.
class ZipArchiveError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The data of one entry cannot be read to the end: damaged compressed
// stream, checksum mismatch, read error. A failure of that file alone.
class ZipEntryDataError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What the reader refuses outright: an entry that is encrypted, compressed
// with a method other than stored, deflate, bzip2 and LZMA, or flagged as
// patched data, and a directory name flagged UTF-8 that is not valid UTF-8.
// No stage handles it; the run ends on it.
class ZipUnsupportedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The bytes of one entry. The buffer is not zero-filled before it is read
// into, and grows only when an entry is longer than its directory record says.
class EntryBytes {
 public:
  std::string_view view() const { return {data_.get(), size_}; }
  std::size_t size() const { return size_; }

 private:
  friend class ZipReader;
  char* end() { return data_.get() + size_; }
  std::size_t room() const { return capacity_ - size_; }
  // Makes room for at least `more` further bytes.
  void reserve_more(std::size_t more);

  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

struct ZipEntryInfo {
  // UTF-8 when flagged (bit 11), otherwise code page 437; cut before the
  // first NUL; every backslash replaced by "/".
  std::string name;
  std::string raw_name;  // the bytes stored in the central directory
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint64_t local_header_offset = 0;

  bool is_folder() const { return !name.empty() && name.back() == '/'; }
};

class ZipReader {
 public:
  // Opens the archive and reads its whole central directory. Throws
  // ZipArchiveError, or ZipUnsupportedError for a bad UTF-8-flagged name.
  explicit ZipReader(const std::filesystem::path& path);
  ~ZipReader();
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  // In central-directory order.
  const std::vector<ZipEntryInfo>& entries() const { return entries_; }

  // The whole uncompressed content of entries()[index]. Throws
  // ZipArchiveError (the entry cannot be opened), ZipUnsupportedError, or
  // ZipEntryDataError (its data cannot be read to the end).
  EntryBytes read(std::size_t index);

 private:
  void read_at(std::uint64_t offset, std::size_t size, char* out);
  // Reads an open libzip file to its end (which is when libzip tests the CRC).
  void read_to_end(zip_file* file, EntryBytes& out, std::uint64_t expected_size);
  void check_local_header(const ZipEntryInfo& entry);
  EntryBytes read_with_libzip(std::size_t index, std::uint64_t size);
  EntryBytes read_lzma(std::size_t index, std::uint64_t size, std::uint64_t compressed_size,
                        std::uint32_t crc);

  std::string display_name_;  // the archive's file name, for messages
  std::ifstream file_;
  std::uint64_t file_size_ = 0;
  std::vector<ZipEntryInfo> entries_;
  zip* archive_ = nullptr;
};

// Prepares a stored entry name as described for ZipEntryInfo::name; nothing
// when it is flagged UTF-8 but is not valid UTF-8.
std::optional<std::string> prepare_entry_name(std::string_view raw, bool utf8_flag);

// The UTF-8 text of code-page-437 bytes (bytes below 0x80 as themselves).
std::string decode_cp437(std::string_view raw);

// True when path is an existing regular file that holds a ZIP
// end-of-central-directory record; false also when it cannot be read.
bool has_zip_end_record(const std::filesystem::path& path);

}  // namespace varnel
