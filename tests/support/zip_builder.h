// Builds ZIP archives (mod jars, community packs) in memory for tests, with
// libzip's writing API, including the broken and unusual ones that real
// modpacks contain: damaged checksums and streams, encrypted entries, names
// with backslashes, raw code-page-437 bytes or a false UTF-8 flag, LZMA data.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace varnel::testing {

enum class ZipMethod { kStore, kDeflate, kBzip2, kLzma };

enum class ZipFault {
  kNone,
  kBadCrc,           // the CRC-32 in both headers does not match the data
  kBrokenStream,     // deflate data whose first block has an invalid type
  kEncryptedAes,     // WinZip AES-256 (password "secret")
  kEncryptedPkware,  // traditional PKWARE encryption (password "secret")
};

struct ZipEntry {
  // The name exactly as stored (may hold NUL, backslashes, bytes >= 0x80).
  std::string name;
  std::string data;
  ZipMethod method = ZipMethod::kDeflate;
  ZipFault fault = ZipFault::kNone;
  // General-purpose bit 11 (name is UTF-8). Unset: set exactly when the name
  // holds a byte >= 0x80, as common writers do for UTF-8 names.
  std::optional<bool> utf8_flag;
  // Overwrites the compression-method field (e.g. 98 for PPMd, which no
  // reader here supports); the data stays stored.
  std::optional<std::uint16_t> raw_method;
  // Extra general-purpose flag bits to set in both headers (e.g. 0x20).
  std::uint16_t extra_flags = 0;
  // LZMA only: whether the stream ends with an end marker (flag bit 1).
  bool lzma_end_marker = true;
  // The name stored in the local header instead of `name` (same length).
  std::optional<std::string> local_name;
};

class ZipBuilder {
 public:
  ZipBuilder& add(ZipEntry entry);
  ZipBuilder& add(std::string name, std::string data, ZipMethod method = ZipMethod::kDeflate);
  // A folder entry; a trailing "/" is added when missing.
  ZipBuilder& add_dir(std::string name);

  // The archive's bytes. Throws std::runtime_error when libzip refuses.
  std::string bytes() const;
  // Writes the archive to path, creating parent folders.
  void write(const std::filesystem::path& path) const;

 private:
  std::vector<ZipEntry> entries_;
};

// The data of an LZMA entry as stored in a ZIP file (version, property size,
// properties, raw LZMA1 stream).
std::string zip_lzma_compress(const std::string& data, bool end_marker);

}  // namespace varnel::testing
