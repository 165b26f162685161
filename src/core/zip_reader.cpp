#include "core/zip_reader.h"

#include <zip.h>
#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "utils/file_utils.h"
#include "utils/text.h"

namespace fs = std::filesystem;

namespace varnel {

namespace {

constexpr std::uint32_t kLocalHeaderSig = 0x04034b50;
constexpr std::uint32_t kCentralHeaderSig = 0x02014b50;
constexpr std::uint32_t kEndRecordSig = 0x06054b50;
constexpr std::uint32_t kZip64EndRecordSig = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSig = 0x07064b50;
constexpr std::size_t kEndRecordSize = 22;
constexpr std::size_t kZip64EndRecordSize = 56;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::size_t kCentralHeaderSize = 46;
constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::size_t kMaxCommentSize = 0xFFFF;

constexpr std::uint16_t kFlagEncrypted = 0x0001;
constexpr std::uint16_t kFlagPatchedData = 0x0020;
constexpr std::uint16_t kFlagStrongEncryption = 0x0040;
constexpr std::uint16_t kFlagUtf8 = 0x0800;

constexpr std::uint16_t kMethodStored = 0;
constexpr std::uint16_t kMethodDeflate = 8;
constexpr std::uint16_t kMethodBzip2 = 12;
constexpr std::uint16_t kMethodLzma = 14;

// Buffers grow by at most this much ahead of the data actually read, so a
// directory that claims an absurd size cannot make us allocate it up front.
constexpr std::uint64_t kMaxUpfrontBytes = 64ull << 20;

// Code page 437, bytes 0x80..0xFF.
constexpr std::array<char16_t, 128> kCp437High = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8,
    0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2,
    0x00FB, 0x00F9, 0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1,
    0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD,
    0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562,
    0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534,
    0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560,
    0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393,
    0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6,
    0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248, 0x00B0,
    0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

std::uint16_t le16(const char* p) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(p[0]) |
                                    static_cast<unsigned char>(p[1]) << 8);
}
std::uint32_t le32(const char* p) {
  return static_cast<std::uint32_t>(le16(p)) | static_cast<std::uint32_t>(le16(p + 2)) << 16;
}
std::uint64_t le64(const char* p) {
  return static_cast<std::uint64_t>(le32(p)) | static_cast<std::uint64_t>(le32(p + 4)) << 32;
}

// A name for messages: bytes that are not printable ASCII as \xNN.
std::string escaped_bytes(std::string_view raw) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : raw) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

std::string system_message(int err) {
  return std::generic_category().message(err);
}

// libzip's error as a Chinese text (the system's own message where there is one).
std::string zip_error_text(zip_error_t* error) {
  const int code = zip_error_code_zip(error);
  const int sys = zip_error_code_system(error);
  const bool has_errno = zip_error_system_type(error) == ZIP_ET_SYS && sys != 0;
  std::string text;
  switch (code) {
    case ZIP_ER_NOZIP: text = "不是ZIP文件"; break;
    case ZIP_ER_INCONS: text = "ZIP文件结构不一致（文件已损坏）"; break;
    case ZIP_ER_MULTIDISK: text = "不支持分卷ZIP文件"; break;
    case ZIP_ER_OPEN: text = "无法打开文件"; break;
    case ZIP_ER_READ: text = "读取失败"; break;
    case ZIP_ER_SEEK: text = "定位失败"; break;
    case ZIP_ER_TELL: text = "定位失败"; break;
    case ZIP_ER_EOF: text = "文件意外结束"; break;
    case ZIP_ER_CRC: text = "CRC 校验失败"; break;
    case ZIP_ER_ZLIB: text = "压缩数据已损坏 (zlib)"; break;
    case ZIP_ER_COMPRESSED_DATA: text = "压缩数据已损坏"; break;
    case ZIP_ER_MEMORY: text = "内存不足"; break;
    case ZIP_ER_NOENT: text = "文件不存在"; break;
    case ZIP_ER_COMPNOTSUPP: text = "不支持的压缩方法"; break;
    case ZIP_ER_ENCRNOTSUPP: text = "不支持的加密方法"; break;
    case ZIP_ER_NOPASSWD: text = "条目已加密，需要密码"; break;
    default: text = zip_error_strerror(error); return text;
  }
  if (has_errno) text += ": " + system_message(sys);
  return text;
}

std::string zip_error_text_of(zip_t* archive) { return zip_error_text(zip_get_error(archive)); }
std::string zip_error_text_of(zip_file_t* file) { return zip_error_text(zip_file_get_error(file)); }

// Where the end-of-central-directory record starts in `tail` (the last bytes
// of the file): the last signature whose comment ends exactly at the end of
// the file, or else the last signature with a whole record after it.
std::optional<std::size_t> find_end_record(std::string_view tail) {
  std::optional<std::size_t> fallback;
  if (tail.size() < kEndRecordSize) return std::nullopt;
  for (std::size_t pos = tail.size() - kEndRecordSize + 1; pos-- > 0;) {
    if (tail[pos] != 'P' || le32(tail.data() + pos) != kEndRecordSig) continue;
    const std::size_t comment = le16(tail.data() + pos + 20);
    if (pos + kEndRecordSize + comment == tail.size()) return pos;
    if (!fallback) fallback = pos;
  }
  return fallback;
}

}  // namespace

// ---------------------------------------------------------------- names ----

std::string decode_cp437(std::string_view raw) {
  std::string out;
  out.reserve(raw.size() + raw.size() / 2);
  for (unsigned char c : raw) {
    if (c < 0x80) out += static_cast<char>(c);
    else text::append_utf8(out, kCp437High[c - 0x80]);
  }
  return out;
}

std::optional<std::string> prepare_entry_name(std::string_view raw, bool utf8_flag) {
  std::string name;
  if (utf8_flag) {
    // The whole stored name is decoded first, as the format says, so a bad
    // byte after a NUL still makes the name invalid.
    if (!text::is_valid_utf8(raw)) return std::nullopt;
    name.assign(raw);
  } else {
    name = decode_cp437(raw);
  }
  if (std::size_t nul = name.find('\0'); nul != std::string::npos) name.resize(nul);
  std::replace(name.begin(), name.end(), '\\', '/');
  return name;
}

bool has_zip_end_record(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return false;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec || size < kEndRecordSize) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  const std::size_t tail_size = static_cast<std::size_t>(
      std::min<std::uintmax_t>(size, kEndRecordSize + kMaxCommentSize));
  std::string tail(tail_size, '\0');
  in.seekg(static_cast<std::streamoff>(size - tail_size));
  in.read(tail.data(), static_cast<std::streamsize>(tail_size));
  if (static_cast<std::size_t>(in.gcount()) != tail_size) return false;
  return find_end_record(tail).has_value();
}

// --------------------------------------------------------------- reader ----

void EntryBytes::reserve_more(std::size_t more) {
  if (capacity_ - size_ >= more) return;
  const std::size_t capacity = size_ + more;
  std::unique_ptr<char[]> bigger(new char[capacity]);  // not zero-filled
  if (size_) std::memcpy(bigger.get(), data_.get(), size_);
  data_ = std::move(bigger);
  capacity_ = capacity;
}

ZipReader::ZipReader(const fs::path& path) : display_name_(path_text(path.filename())) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) throw ZipArchiveError("这是一个文件夹，不是文件");
  errno = 0;
  file_.open(path, std::ios::binary);
  if (!file_) {
    const int err = errno;
    throw ZipArchiveError("无法打开文件" + (err ? ": " + system_message(err) : std::string()));
  }
  file_.seekg(0, std::ios::end);
  const auto end = file_.tellg();
  if (end < 0) throw ZipArchiveError("无法获取文件大小");
  file_size_ = static_cast<std::uint64_t>(end);

  // 1. The end record, from one read of the file's tail.
  const std::size_t tail_size = static_cast<std::size_t>(
      std::min<std::uint64_t>(file_size_, kEndRecordSize + kMaxCommentSize));
  const std::uint64_t tail_start = file_size_ - tail_size;
  std::string tail(tail_size, '\0');
  read_at(tail_start, tail_size, tail.data());
  const auto end_pos = find_end_record(tail);
  if (!end_pos) throw ZipArchiveError("不是ZIP文件");
  const char* eocd = tail.data() + *end_pos;
  if (le16(eocd + 4) != 0 || le16(eocd + 6) != 0) throw ZipArchiveError("不支持分卷ZIP文件");
  std::uint64_t count = le16(eocd + 10);
  std::uint64_t cd_size = le32(eocd + 12);
  std::uint64_t cd_offset = le32(eocd + 16);

  // 2. ZIP64: a locator right before the end record points to the real values.
  const std::uint64_t eocd_abs = tail_start + *end_pos;
  if (eocd_abs >= kZip64LocatorSize) {
    char locator[kZip64LocatorSize];
    read_at(eocd_abs - kZip64LocatorSize, kZip64LocatorSize, locator);
    if (le32(locator) == kZip64LocatorSig) {
      const std::uint64_t z64_offset = le64(locator + 8);
      if (z64_offset > file_size_ || file_size_ - z64_offset < kZip64EndRecordSize)
        throw ZipArchiveError("ZIP64 目录记录已损坏");
      char z64[kZip64EndRecordSize];
      read_at(z64_offset, kZip64EndRecordSize, z64);
      if (le32(z64) != kZip64EndRecordSig) throw ZipArchiveError("ZIP64 目录记录已损坏");
      count = le64(z64 + 32);
      cd_size = le64(z64 + 40);
      cd_offset = le64(z64 + 48);
    }
  }
  if (cd_offset > file_size_ || cd_size > file_size_ - cd_offset)
    throw ZipArchiveError("中央目录已损坏（位置超出文件范围）");
  if (count > cd_size / kCentralHeaderSize) throw ZipArchiveError("中央目录已损坏（条目数不符）");

  // 3. The central directory: taken from the tail when it is there already
  // (the usual case for small jars), else read in one go.
  std::string cd_buffer;
  std::string_view cd;
  if (cd_offset >= tail_start && cd_offset + cd_size <= file_size_) {
    cd = std::string_view(tail).substr(static_cast<std::size_t>(cd_offset - tail_start),
                                       static_cast<std::size_t>(cd_size));
  } else {
    cd_buffer.resize(static_cast<std::size_t>(cd_size));
    read_at(cd_offset, cd_buffer.size(), cd_buffer.data());
    cd = cd_buffer;
  }

  entries_.reserve(static_cast<std::size_t>(count));
  std::size_t pos = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (cd.size() - pos < kCentralHeaderSize || le32(cd.data() + pos) != kCentralHeaderSig)
      throw ZipArchiveError("中央目录已损坏（第 " + std::to_string(i + 1) + " 个条目）");
    const char* h = cd.data() + pos;
    const std::size_t name_len = le16(h + 28), extra_len = le16(h + 30), comment_len = le16(h + 32);
    if (cd.size() - pos - kCentralHeaderSize < name_len + extra_len + comment_len)
      throw ZipArchiveError("中央目录已损坏（第 " + std::to_string(i + 1) + " 个条目）");
    ZipEntryInfo e;
    e.flags = le16(h + 8);
    e.method = le16(h + 10);
    e.raw_name.assign(h + kCentralHeaderSize, name_len);
    std::uint64_t offset = le32(h + 42);
    if (offset == 0xFFFFFFFFu) {
      // The real offset is in the ZIP64 extra field, after the sizes that
      // are also marked as too large for their 32-bit fields.
      std::string_view extra(h + kCentralHeaderSize + name_len, extra_len);
      std::size_t skip = (le32(h + 24) == 0xFFFFFFFFu ? 8 : 0) + (le32(h + 20) == 0xFFFFFFFFu ? 8 : 0);
      bool found = false;
      while (extra.size() >= 4) {
        const std::uint16_t id = le16(extra.data()), len = le16(extra.data() + 2);
        if (extra.size() - 4 < len) break;
        if (id == 0x0001 && len >= skip + 8) {
          offset = le64(extra.data() + 4 + skip);
          found = true;
          break;
        }
        extra.remove_prefix(4 + std::size_t{len});
      }
      if (!found) throw ZipArchiveError("中央目录已损坏（缺少 ZIP64 扩展字段）");
    }
    e.local_header_offset = offset;
    auto name = prepare_entry_name(e.raw_name, (e.flags & kFlagUtf8) != 0);
    if (!name) {
      throw ZipUnsupportedError(display_name_ + " 的目录中有一个标记为 UTF-8 的条目名不是有效的 UTF-8: " +
                                escaped_bytes(e.raw_name));
    }
    e.name = std::move(*name);
    entries_.push_back(std::move(e));
    pos += kCentralHeaderSize + name_len + extra_len + comment_len;
  }

  // 4. libzip for the data. It reads the same directory, so the two views
  // must agree on the entries.
  zip_error_t error;
  zip_error_init(&error);
#ifdef _WIN32
  zip_source_t* source = zip_source_win32w_create(path.c_str(), 0, -1, &error);
#else
  zip_source_t* source = zip_source_file_create(path.c_str(), 0, -1, &error);
#endif
  if (source) {
    archive_ = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (!archive_) zip_source_free(source);
  }
  if (!archive_) {
    std::string text = zip_error_text(&error);
    zip_error_fini(&error);
    throw ZipArchiveError(text);
  }
  zip_error_fini(&error);
  if (zip_get_num_entries(archive_, 0) != static_cast<zip_int64_t>(entries_.size())) {
    zip_discard(archive_);
    archive_ = nullptr;
    throw ZipArchiveError("中央目录已损坏（条目数不符）");
  }
}

ZipReader::~ZipReader() {
  if (archive_) zip_discard(archive_);
}

void ZipReader::read_at(std::uint64_t offset, std::size_t size, char* out) {
  if (offset > file_size_ || size > file_size_ - offset) throw ZipArchiveError("文件意外结束");
  file_.clear();
  errno = 0;
  file_.seekg(static_cast<std::streamoff>(offset));
  file_.read(out, static_cast<std::streamsize>(size));
  if (static_cast<std::size_t>(file_.gcount()) != size) {
    const int err = errno;
    throw ZipArchiveError("读取失败" + (err ? ": " + system_message(err) : std::string()));
  }
}

void ZipReader::check_local_header(const ZipEntryInfo& entry) {
  char header[kLocalHeaderSize];
  const auto damaged = [&] { return ZipArchiveError("条目 " + entry.name + " 的本地文件头已损坏"); };
  if (entry.local_header_offset > file_size_ || file_size_ - entry.local_header_offset < kLocalHeaderSize)
    throw damaged();
  read_at(entry.local_header_offset, kLocalHeaderSize, header);
  if (le32(header) != kLocalHeaderSig) throw damaged();
  // The directory's flags are the ones that count, as for everything else.
  if (entry.flags & kFlagPatchedData)
    throw ZipUnsupportedError("无法读取 " + display_name_ + " 中的 " + entry.name +
                              ": 不支持压缩修补数据 (compressed patched data)");
  if (entry.flags & kFlagStrongEncryption)
    throw ZipUnsupportedError("无法读取 " + display_name_ + " 中的 " + entry.name +
                              ": 条目使用强加密，不支持");
  const std::size_t name_len = le16(header + 26);
  if (name_len != entry.raw_name.size())
    throw ZipArchiveError("条目 " + entry.name + " 的本地文件头中的文件名与目录不一致");
  std::string local_name(name_len, '\0');
  read_at(entry.local_header_offset + kLocalHeaderSize, name_len, local_name.data());
  if (local_name != entry.raw_name)
    throw ZipArchiveError("条目 " + entry.name + " 的本地文件头中的文件名与目录不一致");
}

EntryBytes ZipReader::read(std::size_t index) {
  const ZipEntryInfo& entry = entries_.at(index);
  check_local_header(entry);

  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive_, index, 0, &st) < 0) throw ZipArchiveError(zip_error_text_of(archive_));
  if ((entry.flags & kFlagEncrypted) ||
      ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)) {
    throw ZipUnsupportedError("无法读取 " + display_name_ + " 中的 " + entry.name + ": 条目已加密");
  }
  switch (entry.method) {
    case kMethodStored:
    case kMethodDeflate:
    case kMethodBzip2:
      return read_with_libzip(index, st.size);
    case kMethodLzma:
      return read_lzma(index, st.size, st.comp_size, st.crc);
    default:
      throw ZipUnsupportedError("无法读取 " + display_name_ + " 中的 " + entry.name +
                                ": 不支持的压缩方法 " + std::to_string(entry.method));
  }
}

void ZipReader::read_to_end(zip_file_t* file, EntryBytes& out, std::uint64_t expected_size) {
  // Room for the whole entry plus one byte: the read that meets the end of
  // the data is the one that reports a CRC mismatch, and with the spare byte
  // an honest entry is never copied to a bigger buffer. A directory that
  // claims an absurd size only gets a bounded start.
  out.reserve_more(static_cast<std::size_t>(std::min(expected_size, kMaxUpfrontBytes)) + 1);
  for (;;) {
    if (out.room() == 0) out.reserve_more(out.capacity_);
    const zip_int64_t n = zip_fread(file, out.end(), out.room());
    if (n < 0) throw ZipEntryDataError(zip_error_text_of(file));
    if (n == 0) return;
    out.size_ += static_cast<std::size_t>(n);
  }
}

EntryBytes ZipReader::read_with_libzip(std::size_t index, std::uint64_t size) {
  zip_file_t* file = zip_fopen_index(archive_, index, 0);
  if (!file) {
    const int code = zip_error_code_zip(zip_get_error(archive_));
    std::string text = zip_error_text_of(archive_);
    if (code == ZIP_ER_COMPNOTSUPP || code == ZIP_ER_ENCRNOTSUPP || code == ZIP_ER_NOPASSWD)
      throw ZipUnsupportedError("无法读取 " + display_name_ + " 中的 " + entries_[index].name + ": " + text);
    throw ZipArchiveError(text);
  }
  std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> guard(file, zip_fclose);
  EntryBytes data;
  read_to_end(file, data, size);
  if (data.size() != size) throw ZipEntryDataError("数据长度与目录记录不符");
  return data;
}

EntryBytes ZipReader::read_lzma(std::size_t index, std::uint64_t size, std::uint64_t compressed_size,
                                std::uint32_t crc) {
  // ZIP's LZMA data: 2-byte SDK version, 2-byte property size, the 5-byte
  // LZMA1 properties, then the raw stream, with or without an end marker
  // (flag bit 1); the directory gives the uncompressed size either way.
  zip_file_t* file = zip_fopen_index(archive_, index, ZIP_FL_COMPRESSED);
  if (!file) throw ZipArchiveError(zip_error_text_of(archive_));
  std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> guard(file, zip_fclose);
  EntryBytes packed;
  read_to_end(file, packed, compressed_size);
  const std::string_view in = packed.view();

  constexpr std::size_t kPropsSize = 5;
  if (in.size() < 4 + kPropsSize || le16(in.data() + 2) != kPropsSize) throw ZipEntryDataError("LZMA 数据头无效");
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
  if (lzma_properties_decode(&filters[0], nullptr, reinterpret_cast<const uint8_t*>(in.data() + 4), kPropsSize) !=
      LZMA_OK)
    throw ZipEntryDataError("LZMA 属性无效");
  std::unique_ptr<lzma_options_lzma, void (*)(void*)> options(static_cast<lzma_options_lzma*>(filters[0].options),
                                                               std::free);
  // No match can reach further back than the output so far, so a dictionary
  // larger than the whole output is never needed; a hostile header cannot
  // make us allocate gigabytes.
  options->dict_size =
      static_cast<std::uint32_t>(std::clamp<std::uint64_t>(size, LZMA_DICT_SIZE_MIN, options->dict_size));
  filters[0].id = LZMA_FILTER_LZMA1EXT;
  options->ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
  lzma_set_ext_size(*options, size);

  lzma_stream strm = LZMA_STREAM_INIT;
  if (lzma_raw_decoder(&strm, filters) != LZMA_OK) throw ZipEntryDataError("LZMA 解码器初始化失败");
  std::unique_ptr<lzma_stream, void (*)(lzma_stream*)> strm_guard(&strm, lzma_end);

  // One spare byte of room: the decoder may want it to look for an end
  // marker after the last byte.
  EntryBytes data;
  data.reserve_more(static_cast<std::size_t>(std::min(size, kMaxUpfrontBytes)) + 1);
  strm.next_in = reinterpret_cast<const uint8_t*>(in.data() + 4 + kPropsSize);
  strm.avail_in = in.size() - 4 - kPropsSize;
  lzma_ret ret = LZMA_OK;
  while (ret == LZMA_OK) {
    if (data.room() == 0) {
      if (data.size() > size) break;  // more data than the directory says: damaged
      data.reserve_more(data.capacity_);
    }
    strm.next_out = reinterpret_cast<uint8_t*>(data.end());
    strm.avail_out = data.room();
    ret = lzma_code(&strm, LZMA_FINISH);
    data.size_ = static_cast<std::size_t>(reinterpret_cast<char*>(strm.next_out) - data.data_.get());
  }
  if (ret != LZMA_STREAM_END || data.size() != size) throw ZipEntryDataError("LZMA 压缩数据已损坏");
  const uLong actual = crc32_z(0L, reinterpret_cast<const Bytef*>(data.data_.get()), data.size());
  if (static_cast<std::uint32_t>(actual) != crc) throw ZipEntryDataError("CRC 校验失败");
  return data;
}

}  // namespace varnel
