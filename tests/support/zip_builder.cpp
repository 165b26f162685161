#include "zip_builder.h"

#include <zip.h>
#include <lzma.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <stdexcept>

#include "test_support.h"

namespace varnel::testing {

namespace {

constexpr std::size_t kLzmaPropsSize = 5;  // lc/lp/pb byte and 32-bit dictionary size

std::uint16_t get16(const std::string& b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b.at(at)) |
                                    static_cast<unsigned char>(b.at(at + 1)) << 8);
}
std::uint32_t get32(const std::string& b, std::size_t at) {
  return static_cast<std::uint32_t>(get16(b, at)) | static_cast<std::uint32_t>(get16(b, at + 2)) << 16;
}
void put16(std::string& b, std::size_t at, std::uint16_t v) {
  b.at(at) = static_cast<char>(v & 0xFF);
  b.at(at + 1) = static_cast<char>(v >> 8);
}
void put32(std::string& b, std::size_t at, std::uint32_t v) {
  put16(b, at, static_cast<std::uint16_t>(v & 0xFFFF));
  put16(b, at + 2, static_cast<std::uint16_t>(v >> 16));
}

[[noreturn]] void fail(const std::string& what, zip_t* za) {
  std::string msg = "ZipBuilder: " + what;
  if (za) msg += ": " + std::string(zip_strerror(za));
  throw std::runtime_error(msg);
}

bool has_high_byte(const std::string& s) {
  for (unsigned char c : s)
    if (c >= 0x80) return true;
  return false;
}

// An ASCII stand-in of the same length for names libzip would refuse or
// re-encode; the real bytes are patched in after writing.
std::string placeholder(const std::string& name, std::size_t index) {
  std::string out = name;
  for (char& c : out) {
    unsigned char b = static_cast<unsigned char>(c);
    if (b == 0 || b >= 0x80) c = static_cast<char>('A' + (b + index * 7) % 26);
  }
  return out;
}

}  // namespace

std::string zip_lzma_compress(const std::string& data, bool end_marker) {
  lzma_options_lzma opt;
  if (lzma_lzma_preset(&opt, 1)) throw std::runtime_error("lzma preset");
  opt.ext_flags = end_marker ? LZMA_LZMA1EXT_ALLOW_EOPM : 0;
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream strm = LZMA_STREAM_INIT;
  if (lzma_raw_encoder(&strm, filters) != LZMA_OK) throw std::runtime_error("lzma encoder");
  std::string out(data.size() + data.size() / 2 + 1024, '\0');
  strm.next_in = reinterpret_cast<const uint8_t*>(data.data());
  strm.avail_in = data.size();
  strm.next_out = reinterpret_cast<uint8_t*>(out.data());
  strm.avail_out = out.size();
  lzma_ret ret = lzma_code(&strm, LZMA_FINISH);
  const std::size_t produced = out.size() - strm.avail_out;
  lzma_end(&strm);
  if (ret != LZMA_STREAM_END) throw std::runtime_error("lzma encode");
  out.resize(produced);

  uint8_t props[kLzmaPropsSize];
  lzma_filter prop_filter{LZMA_FILTER_LZMA1, &opt};
  if (lzma_properties_encode(&prop_filter, props) != LZMA_OK) throw std::runtime_error("lzma props");
  std::string blob;
  blob += static_cast<char>(5);   // LZMA SDK major version
  blob += static_cast<char>(4);   // minor version
  blob += static_cast<char>(kLzmaPropsSize);
  blob += static_cast<char>(0);
  blob.append(reinterpret_cast<const char*>(props), kLzmaPropsSize);
  blob += out;
  return blob;
}

ZipBuilder& ZipBuilder::add(ZipEntry entry) {
  entries_.push_back(std::move(entry));
  return *this;
}

ZipBuilder& ZipBuilder::add(std::string name, std::string data, ZipMethod method) {
  ZipEntry e;
  e.name = std::move(name);
  e.data = std::move(data);
  e.method = method;
  return add(std::move(e));
}

ZipBuilder& ZipBuilder::add_dir(std::string name) {
  if (name.empty() || name.back() != '/') name += '/';
  ZipEntry e;
  e.name = std::move(name);
  e.method = ZipMethod::kStore;
  return add(std::move(e));
}

std::string ZipBuilder::bytes() const {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (!buffer) throw std::runtime_error("ZipBuilder: buffer");
  zip_t* za = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  if (!za) {
    zip_source_free(buffer);
    throw std::runtime_error("ZipBuilder: open");
  }
  zip_source_keep(buffer);

  std::vector<std::string> lzma_blobs;  // must outlive zip_close
  lzma_blobs.reserve(entries_.size());
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const ZipEntry& e = entries_[i];
    const std::string stand_in = placeholder(e.name, i);
    if (!e.name.empty() && e.name.back() == '/') {
      if (zip_dir_add(za, stand_in.c_str(), 0) < 0) fail("add folder " + stand_in, za);
      continue;
    }
    const std::string* payload = &e.data;
    if (e.method == ZipMethod::kLzma) {
      lzma_blobs.push_back(zip_lzma_compress(e.data, e.lzma_end_marker));
      payload = &lzma_blobs.back();
    }
    zip_source_t* src = zip_source_buffer(za, payload->data(), payload->size(), 0);
    if (!src) fail("source", za);
    zip_int64_t idx = zip_file_add(za, stand_in.c_str(), src, 0);
    if (idx < 0) {
      zip_source_free(src);
      fail("add " + stand_in, za);
    }
    const auto index = static_cast<zip_uint64_t>(idx);
    zip_int32_t method = ZIP_CM_DEFLATE;
    if (e.fault != ZipFault::kBrokenStream) {
      switch (e.method) {
        case ZipMethod::kStore: method = ZIP_CM_STORE; break;
        case ZipMethod::kDeflate: method = ZIP_CM_DEFLATE; break;
        case ZipMethod::kBzip2: method = ZIP_CM_BZIP2; break;
        case ZipMethod::kLzma: method = ZIP_CM_STORE; break;  // pre-compressed above
      }
    }
    if (e.raw_method) method = ZIP_CM_STORE;
    if (zip_set_file_compression(za, index, method, 0) < 0) fail("compression", za);
    if (e.fault == ZipFault::kEncryptedAes || e.fault == ZipFault::kEncryptedPkware) {
      const zip_uint16_t em = e.fault == ZipFault::kEncryptedAes ? ZIP_EM_AES_256 : ZIP_EM_TRAD_PKWARE;
      if (zip_file_set_encryption(za, index, em, "secret") < 0) fail("encryption", za);
    }
    zip_file_set_mtime(za, index, 1700000000, 0);
  }
  if (zip_close(za) < 0) {
    std::string msg = zip_strerror(za);
    zip_discard(za);
    zip_source_free(buffer);
    throw std::runtime_error("ZipBuilder: close: " + msg);
  }

  zip_stat_t st;
  std::string out;
  if (zip_source_stat(buffer, &st) < 0 || zip_source_open(buffer) < 0) {
    zip_source_free(buffer);
    throw std::runtime_error("ZipBuilder: read back");
  }
  out.resize(st.size);
  zip_int64_t got = zip_source_read(buffer, out.data(), out.size());
  zip_source_close(buffer);
  zip_source_free(buffer);
  if (got != static_cast<zip_int64_t>(out.size())) throw std::runtime_error("ZipBuilder: short read");

  // Patch what libzip's writing API cannot express. libzip writes no archive
  // comment, so the end record is the last 22 bytes.
  const std::size_t eocd = out.size() - 22;
  if (get32(out, eocd) != 0x06054b50) throw std::runtime_error("ZipBuilder: no end record");
  std::size_t cd = get32(out, eocd + 16);
  if (get16(out, eocd + 10) != entries_.size()) throw std::runtime_error("ZipBuilder: entry count");
  for (const ZipEntry& e : entries_) {
    if (get32(out, cd) != 0x02014b50) throw std::runtime_error("ZipBuilder: central header");
    const std::size_t name_len = get16(out, cd + 28);
    const std::size_t cd_next = cd + 46 + name_len + get16(out, cd + 30) + get16(out, cd + 32);
    const std::size_t local = get32(out, cd + 42);
    if (get32(out, local) != 0x04034b50) throw std::runtime_error("ZipBuilder: local header");
    const std::size_t local_name_len = get16(out, local + 26);
    const std::size_t data_at = local + 30 + local_name_len + get16(out, local + 28);
    if (name_len != e.name.size() || local_name_len != e.name.size())
      throw std::runtime_error("ZipBuilder: name length");

    std::memcpy(out.data() + cd + 46, e.name.data(), name_len);
    const std::string& local_name = e.local_name ? *e.local_name : e.name;
    if (local_name.size() != name_len) throw std::runtime_error("ZipBuilder: local_name length");
    std::memcpy(out.data() + local + 30, local_name.data(), name_len);

    std::uint16_t flags = get16(out, cd + 8);
    const bool utf8 = e.utf8_flag.value_or(has_high_byte(e.name));
    flags = static_cast<std::uint16_t>(utf8 ? (flags | 0x0800) : (flags & ~0x0800));
    flags |= e.extra_flags;
    if (e.method == ZipMethod::kLzma && e.lzma_end_marker) flags |= 0x0002;
    put16(out, cd + 8, flags);
    put16(out, local + 6, flags);

    if (e.method == ZipMethod::kLzma) {
      put16(out, cd + 10, ZIP_CM_LZMA);
      put16(out, local + 8, ZIP_CM_LZMA);
      const auto crc = static_cast<std::uint32_t>(
          crc32(0L, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
      put32(out, cd + 16, crc);
      put32(out, local + 14, crc);
      put32(out, cd + 24, static_cast<std::uint32_t>(e.data.size()));
      put32(out, local + 22, static_cast<std::uint32_t>(e.data.size()));
    }
    if (e.raw_method) {
      put16(out, cd + 10, *e.raw_method);
      put16(out, local + 8, *e.raw_method);
    }
    if (e.fault == ZipFault::kBadCrc) {
      put32(out, cd + 16, get32(out, cd + 16) ^ 0x5A5A5A5Au);
      put32(out, local + 14, get32(out, local + 14) ^ 0x5A5A5A5Au);
    }
    if (e.fault == ZipFault::kBrokenStream) {
      if (get16(out, cd + 10) != ZIP_CM_DEFLATE || get32(out, cd + 20) == 0)
        throw std::runtime_error("ZipBuilder: broken stream needs deflated data");
      out[data_at] = static_cast<char>(0xFF);  // BTYPE 11: reserved, an invalid block
    }
    cd = cd_next;
  }
  return out;
}

void ZipBuilder::write(const std::filesystem::path& path) const { write_file(path, bytes()); }

}  // namespace varnel::testing
