// Reading mod jars and community packs: the entries of a ZIP archive in
// central-directory order with their names prepared, and the whole content of
// one entry, decompressed and checked.
//
// Everything is read by our own code straight from the file (or from a byte
// buffer): one pass over the central directory when the archive is opened,
// and per entry its local header and its data. Stored data is copied, deflate
// goes through zlib, bzip2 through libbz2 and LZMA through liblzma; the
// CRC-32 of every entry read is checked.
//
// Hostile archives: every read is bounded by the entry's declared
// uncompressed size. The data is decompressed into a buffer of exactly that
// size; a stream that would give more, or ends short, is a damaged entry. A
// declared size above the caller's limit (kMaxEntrySize by default) is
// refused before anything is decompressed, so a decompression bomb costs
// neither time nor memory.
//
// A ZipReader is used by one thread at a time; separate readers may work on
// separate threads at once (they share nothing).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace varnel {

class ZipSource;  // where the archive's bytes come from: a file or memory

// The archive cannot be read as a ZIP archive (not a ZIP file, damaged
// directory, damaged or mismatching local header), or the system failed
// while opening it, reading its directory or opening an entry. Callers skip
// the rest of the archive.
class ZipArchiveError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The data of one entry cannot be read to the end: damaged compressed
// stream, checksum mismatch, a length other than the declared one, a
// declared size above the limit, a read error. A failure of that file alone.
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

// The largest uncompressed size of one entry that read() accepts unless told
// otherwise: 256 MiB, far above any real language file (the largest seen in
// real modpacks are well under 1 MB) and small enough to hold in memory.
inline constexpr std::uint64_t kMaxEntrySize = 256ull << 20;

// The bytes of one entry: exactly its declared size.
class EntryBytes {
 public:
  EntryBytes() = default;
  std::string_view view() const { return {data_.get(), size_}; }
  const char* data() const { return data_.get(); }
  std::size_t size() const { return size_; }

 private:
  friend class ZipReader;
  explicit EntryBytes(std::size_t size);  // not zero-filled
  char* mutable_data() { return data_.get(); }

  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
};

struct ZipEntryInfo {
  // UTF-8 when flagged (bit 11), otherwise code page 437; cut before the
  // first NUL; every backslash replaced by "/". Points into the reader, valid
  // while it lives.
  std::string_view name;
  std::string_view raw_name;  // the bytes stored in the central directory
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;  // the declared size
  std::uint64_t local_header_offset = 0;

  bool is_folder() const { return !name.empty() && name.back() == '/'; }
};

class ZipReader {
 public:
  // Opens the archive file and reads its whole central directory. Throws
  // ZipArchiveError, or ZipUnsupportedError for a bad UTF-8-flagged name.
  explicit ZipReader(const std::filesystem::path& path);

  // The same for an archive held in memory, e.g. a jar nested in another
  // jar. `bytes` must stay alive and unchanged while the reader lives;
  // `display_name` names the archive in messages (for a nested jar e.g.
  // "outer.jar!/META-INF/jarjar/inner.jar").
  ZipReader(std::string_view bytes, std::string display_name);
  // A temporary string would be gone before the reader reads it.
  ZipReader(std::string&& bytes, std::string display_name) = delete;
  // The same, keeping the bytes (e.g. an entry read from an outer archive).
  ZipReader(EntryBytes bytes, std::string display_name);

  ~ZipReader();
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  // In central-directory order.
  const std::vector<ZipEntryInfo>& entries() const { return entries_; }

  // The whole uncompressed content of entries()[index], exactly its declared
  // size, CRC-32 checked. Throws ZipArchiveError (the entry's local header
  // cannot be read or does not match), ZipUnsupportedError, or
  // ZipEntryDataError (its data cannot be read to the end, or its declared
  // size is above size_limit).
  EntryBytes read(std::size_t index, std::uint64_t size_limit = kMaxEntrySize);

 private:
  void read_directory();
  // Where the entry's data starts, after checking its local header.
  std::uint64_t data_offset(const ZipEntryInfo& entry);

  std::string display_name_;  // the archive's file name, for messages
  std::unique_ptr<ZipSource> source_;
  std::string directory_;  // file sources: the bytes that hold the central directory
  std::string names_;      // prepared names that differ from the stored bytes
  std::vector<ZipEntryInfo> entries_;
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
