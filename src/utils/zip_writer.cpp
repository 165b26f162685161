/*
 * Builds a ZIP archive as one string. For each file zip_archive() takes the CRC-32, deflates the
 * bytes, appends a local header, name and data to the output, and adds the matching record to a
 * separate directory string. The directory and the end record follow once the last file is in.
 * Each limit is checked before the value is narrowed to its 16- or 32-bit field, and a breach
 * throws, so no partial archive is returned.
 */
#include "utils/zip_writer.h"

#include <cstdint>
#include <limits>
#include <string_view>

#include <zlib.h>

namespace varnel {

namespace {

// 1980-01-01 00:00 in MS-DOS form: date ((year - 1980) << 9 | month << 5 | day), time 0.
constexpr std::uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;
constexpr std::uint16_t kDosTime = 0;
constexpr std::uint16_t kVersion = 20;  // 2.0: deflate
constexpr std::uint16_t kUtf8Flag = 1u << 11;

// ZIP numbers are little-endian whatever the host's byte order: put32 of 0x04034b50 gives the
// bytes 50 4b 03 04.
void put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
}

void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

// Raw deflate (no zlib header), as ZIP method 8 holds it.
std::string deflate_raw(std::string_view data) {
  // Negative window bits make zlib leave out its own header and checksum.
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw ZipWriteError("无法初始化 zlib 压缩");
  // deflateBound gives the worst-case size, so the single Z_FINISH call below has room to end the
  // stream.
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw ZipWriteError("zlib 压缩失败");
  return out;
}

bool has_non_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  return false;
}

}  // namespace

std::string zip_archive(const std::vector<ZipFile>& files) {
  constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();
  // 0xffff in the count field is the ZIP64 marker, so 65,534 entries is the most that fits.
  if (files.size() >= 0xffff) throw ZipWriteError("文件太多，无法写成 zip（最多 65534 个）");
  std::string out, directory;
  for (const ZipFile& f : files) {
    if (f.name.empty() || f.name.size() > 0xffff) throw ZipWriteError("zip 中的文件名为空或过长");
    if (f.bytes.size() >= kMax32) throw ZipWriteError("文件 " + f.name + " 太大，无法写成 zip");
    const std::uint32_t crc = static_cast<std::uint32_t>(
        crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(f.bytes.data()), static_cast<uInt>(f.bytes.size())));
    std::string deflated = deflate_raw(f.bytes);
    // An empty file deflates to a few bytes and is therefore stored. The data is never longer than
    // the original, so its size fits 32 bits too.
    const bool store = deflated.size() >= f.bytes.size();
    const std::string_view data = store ? std::string_view(f.bytes) : std::string_view(deflated);
    const std::uint16_t method = store ? 0 : 8;
    const std::uint16_t flags = has_non_ascii(f.name) ? kUtf8Flag : 0;
    // Where this entry's local header starts. A header is 30 bytes, so after a first file with a
    // 5-byte name and 3 bytes of data the second starts at 38.
    const std::uint64_t offset = out.size();
    if (offset >= kMax32) throw ZipWriteError("资源包太大，无法写成 zip（超过 4 GB）");

    put32(out, 0x04034b50);
    put16(out, kVersion);
    put16(out, flags);
    put16(out, method);
    put16(out, kDosTime);
    put16(out, kDosDate);
    put32(out, crc);
    put32(out, static_cast<std::uint32_t>(data.size()));
    put32(out, static_cast<std::uint32_t>(f.bytes.size()));
    put16(out, static_cast<std::uint32_t>(f.name.size()));
    put16(out, 0);  // no extra field
    out += f.name;
    out += data;

    put32(directory, 0x02014b50);
    put16(directory, kVersion);  // made by: MS-DOS, 2.0
    put16(directory, kVersion);
    put16(directory, flags);
    put16(directory, method);
    put16(directory, kDosTime);
    put16(directory, kDosDate);
    put32(directory, crc);
    put32(directory, static_cast<std::uint32_t>(data.size()));
    put32(directory, static_cast<std::uint32_t>(f.bytes.size()));
    put16(directory, static_cast<std::uint32_t>(f.name.size()));
    put16(directory, 0);  // extra field
    put16(directory, 0);  // comment
    put16(directory, 0);  // disk number
    put16(directory, 0);  // internal attributes
    put32(directory, 0);  // external attributes
    put32(directory, static_cast<std::uint32_t>(offset));
    directory += f.name;
  }
  const std::uint64_t directory_offset = out.size();
  // The check in the loop covers where entries start; this one covers the last entry's data and
  // the directory.
  if (directory_offset + directory.size() >= kMax32) throw ZipWriteError("资源包太大，无法写成 zip（超过 4 GB）");
  out += directory;
  put32(out, 0x06054b50);
  put16(out, 0);  // this disk
  put16(out, 0);  // the directory's disk
  // Entries on this disk, then entries in total; with a single disk they are equal.
  put16(out, static_cast<std::uint32_t>(files.size()));
  put16(out, static_cast<std::uint32_t>(files.size()));
  put32(out, static_cast<std::uint32_t>(directory.size()));
  put32(out, static_cast<std::uint32_t>(directory_offset));
  put16(out, 0);  // no comment
  return out;
}

}  // namespace varnel
