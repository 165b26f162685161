#include "core/reading/zip_reader.h"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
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

// Compressed data is read from a file in pieces of this size, so memory
// stays bounded by the declared size whatever the compressed size says.
constexpr std::size_t kReadChunk = 256u << 10;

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

std::string system_message(int err) { return std::generic_category().message(err); }

std::string with_reason(std::string text, int err) {
  if (err) text += ": " + system_message(err);
  return text;
}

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

// True when the name needs preparing (a byte other than printable-ish ASCII,
// a NUL or a backslash); most names are stored exactly as they are used.
bool needs_preparing(std::string_view raw) {
  for (unsigned char c : raw)
    if (c >= 0x80 || c == 0 || c == '\\') return true;
  return false;
}

[[noreturn]] void damaged_stream(const char* library) {
  throw ZipEntryDataError(std::string("压缩数据已损坏 (") + library + ")");
}
[[noreturn]] void length_mismatch() { throw ZipEntryDataError("数据长度与目录记录不符"); }
[[noreturn]] void truncated_stream() { throw ZipEntryDataError("压缩数据不完整"); }

}  // namespace

// ---------------------------------------------------------------- source ----

// The bytes of an archive: a file read with positioned reads (no shared file
// position, no buffering of our own), or a buffer in memory.
class ZipSource {
 public:
  explicit ZipSource(std::string_view bytes) : memory_(bytes), size_(bytes.size()) {}
  explicit ZipSource(EntryBytes bytes) : owned_(std::move(bytes)) {
    memory_ = owned_.view();
    size_ = memory_.size();
  }
  // Throws ZipArchiveError when the file cannot be opened or is a folder.
  explicit ZipSource(const fs::path& path) {
    try {
      file_.emplace(path);
    } catch (const std::system_error& e) {
      throw ZipArchiveError(with_reason("无法打开文件", e.code().value()));
    }
    if (file_->is_directory()) throw ZipArchiveError("这是一个文件夹，不是文件");
    size_ = file_->size();
  }
  ZipSource(const ZipSource&) = delete;
  ZipSource& operator=(const ZipSource&) = delete;

  std::uint64_t size() const { return size_; }
  bool in_memory() const { return !file_; }

  // Reads exactly n bytes at offset (which the caller has checked to lie
  // inside the archive). Returns 0, or the system's error number (EIO for a
  // file that turned out shorter).
  int read(std::uint64_t offset, std::size_t n, char* out) {
    if (in_memory()) {
      if (n) std::memcpy(out, memory_.data() + offset, n);
      return 0;
    }
    return file_->read_at(offset, n, out);
  }

  // n bytes at offset: a view into memory, or read into scratch. Throws
  // ZipArchiveError.
  std::string_view view(std::uint64_t offset, std::size_t n, std::string& scratch) {
    if (offset > size_ || n > size_ - offset) throw ZipArchiveError("文件意外结束");
    if (in_memory()) return memory_.substr(static_cast<std::size_t>(offset), n);
    scratch.resize(n);
    if (const int err = read(offset, n, scratch.data())) throw ZipArchiveError(with_reason("读取失败", err));
    return scratch;
  }

 private:
  std::optional<RandomAccessFile> file_;  // none for an archive in memory
  EntryBytes owned_;
  std::string_view memory_;
  std::uint64_t size_ = 0;
};

namespace {

// The stored (compressed) data of one entry, handed out in pieces: all at
// once from memory, in kReadChunk pieces from a file.
class StoredData {
 public:
  StoredData(ZipSource& source, std::uint64_t offset, std::uint64_t size)
      : source_(source), offset_(offset), left_(size) {}

  // The next piece; empty when the data is used up. Pieces fit in an
  // unsigned int (the decompressors' counters). Throws ZipEntryDataError.
  std::string_view next() {
    if (left_ == 0) return {};
    const std::size_t cap = source_.in_memory() ? std::size_t{1} << 30 : kReadChunk;
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, cap));
    std::string_view piece;
    if (source_.in_memory()) {
      piece = source_.view(offset_, n, buffer_);
    } else {
      buffer_.resize(n);
      if (const int err = source_.read(offset_, n, buffer_.data()))
        throw ZipEntryDataError(with_reason("读取失败", err));
      piece = buffer_;
    }
    offset_ += n;
    left_ -= n;
    return piece;
  }

 private:
  ZipSource& source_;
  std::uint64_t offset_, left_;
  std::string buffer_;
};

// Hands a decompressor the output buffer (in pieces an unsigned int can
// count), then one spare byte: a stream that still writes into that byte
// holds more than the declared size.
class OutputWindow {
 public:
  OutputWindow(char* out, std::size_t size) : next_(out), left_(size), size_(size) {}

  // Called when the decompressor's room is used up: the next room, or the
  // spare byte. Throws ZipEntryDataError once even the spare byte is used.
  std::pair<char*, unsigned> next_room() {
    if (left_ > 0) {
      const auto n = static_cast<unsigned>(std::min<std::size_t>(left_, UINT_MAX));
      char* room = next_;
      next_ += n;
      left_ -= n;
      return {room, n};
    }
    if (probing_) length_mismatch();
    probing_ = true;
    return {&probe_, 1};
  }

  // After the stream's end, with the decompressor's unused room: the data
  // must fill the buffer exactly.
  void check_end(unsigned room_left) const {
    if (probing_ ? room_left == 0 : room_left != 0 || left_ != 0) length_mismatch();
  }

  std::size_t size() const { return size_; }

 private:
  char* next_;
  std::size_t left_, size_;
  bool probing_ = false;
  char probe_ = 0;
};

void inflate_deflate(StoredData& in, char* out, std::size_t size) {
  z_stream zs{};
  if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) throw ZipEntryDataError("zlib 初始化失败");
  struct End {
    z_stream* s;
    ~End() { inflateEnd(s); }
  } end{&zs};
  OutputWindow window(out, size);
  bool input_done = false;
  for (;;) {
    if (zs.avail_out == 0) {
      auto [room, n] = window.next_room();
      zs.next_out = reinterpret_cast<Bytef*>(room);
      zs.avail_out = n;
    }
    if (zs.avail_in == 0 && !input_done) {
      const std::string_view piece = in.next();
      input_done = piece.empty();
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
      zs.avail_in = static_cast<uInt>(piece.size());
    }
    const int r = inflate(&zs, Z_NO_FLUSH);
    if (r == Z_STREAM_END) break;
    if (r == Z_BUF_ERROR && input_done) truncated_stream();
    if (r != Z_OK) damaged_stream("zlib");
  }
  window.check_end(zs.avail_out);
}

void inflate_bzip2(StoredData& in, char* out, std::size_t size) {
  bz_stream bs{};
  if (BZ2_bzDecompressInit(&bs, 0, 0) != BZ_OK) throw ZipEntryDataError("bzip2 初始化失败");
  struct End {
    bz_stream* s;
    ~End() { BZ2_bzDecompressEnd(s); }
  } end{&bs};
  OutputWindow window(out, size);
  bool input_done = false;
  for (;;) {
    if (bs.avail_out == 0) {
      auto [room, n] = window.next_room();
      bs.next_out = room;
      bs.avail_out = n;
    }
    if (bs.avail_in == 0 && !input_done) {
      const std::string_view piece = in.next();
      input_done = piece.empty();
      bs.next_in = const_cast<char*>(piece.data());
      bs.avail_in = static_cast<unsigned>(piece.size());
    }
    const unsigned in_before = bs.avail_in, out_before = bs.avail_out;
    const int r = BZ2_bzDecompress(&bs);
    if (r == BZ_STREAM_END) break;
    if (r != BZ_OK) damaged_stream("bzip2");
    if (input_done && bs.avail_in == in_before && bs.avail_out == out_before) truncated_stream();
  }
  window.check_end(bs.avail_out);
}

// ZIP's LZMA data: 2-byte SDK version, 2-byte property size (5), the 5-byte
// LZMA1 properties (lc/lp/pb byte, 32-bit dictionary size), then the raw
// stream, with or without an end marker; the declared size ends it either way.
void decode_lzma(StoredData& in, char* out, std::size_t size) {
  constexpr std::size_t kPropsSize = 5;
  std::string_view piece = in.next();
  if (piece.size() < 4 + kPropsSize || le16(piece.data() + 2) != kPropsSize)
    throw ZipEntryDataError("LZMA 数据头无效");
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
  // Refuses lc/lp/pb values the decoder does not support.
  if (lzma_properties_decode(&filters[0], nullptr, reinterpret_cast<const uint8_t*>(piece.data() + 4),
                             kPropsSize) != LZMA_OK)
    throw ZipEntryDataError("LZMA 属性无效");
  std::unique_ptr<lzma_options_lzma, void (*)(void*)> options(static_cast<lzma_options_lzma*>(filters[0].options),
                                                               std::free);
  // The dictionary size of the properties is not used: no match reaches
  // further back than the output so far, so a dictionary as large as the
  // declared size serves every stream, also one whose header states 0 or
  // less than the encoder used (other readers decode those too), and a
  // hostile header cannot make us allocate gigabytes.
  options->dict_size = static_cast<std::uint32_t>(
      std::max<std::uint64_t>(std::min<std::uint64_t>(size, UINT32_MAX), LZMA_DICT_SIZE_MIN));
  filters[0].id = LZMA_FILTER_LZMA1EXT;
  options->ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
  lzma_set_ext_size(*options, size);

  lzma_stream strm = LZMA_STREAM_INIT;
  if (lzma_raw_decoder(&strm, filters) != LZMA_OK) throw ZipEntryDataError("LZMA 属性无效");
  std::unique_ptr<lzma_stream, void (*)(lzma_stream*)> strm_guard(&strm, lzma_end);

  piece.remove_prefix(4 + kPropsSize);
  strm.next_in = reinterpret_cast<const uint8_t*>(piece.data());
  strm.avail_in = piece.size();
  OutputWindow window(out, size);
  bool input_done = false;
  for (;;) {
    if (strm.avail_out == 0) {
      auto [room, n] = window.next_room();
      strm.next_out = reinterpret_cast<uint8_t*>(room);
      strm.avail_out = n;
    }
    if (strm.avail_in == 0 && !input_done) {
      piece = in.next();
      input_done = piece.empty();
      strm.next_in = reinterpret_cast<const uint8_t*>(piece.data());
      strm.avail_in = piece.size();
    }
    const lzma_ret r = lzma_code(&strm, input_done ? LZMA_FINISH : LZMA_RUN);
    if (r == LZMA_STREAM_END) break;
    if (r == LZMA_BUF_ERROR && input_done) truncated_stream();
    if (r != LZMA_OK) damaged_stream("LZMA");
  }
  window.check_end(static_cast<unsigned>(strm.avail_out));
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
  try {
    ZipSource source(path);
    const std::size_t tail_size =
        static_cast<std::size_t>(std::min<std::uint64_t>(source.size(), kEndRecordSize + kMaxCommentSize));
    std::string scratch;
    return find_end_record(source.view(source.size() - tail_size, tail_size, scratch)).has_value();
  } catch (const ZipArchiveError&) {
    return false;
  }
}

// --------------------------------------------------------------- reader ----

EntryBytes::EntryBytes(std::size_t size) : data_(new char[size ? size : 1]), size_(size) {}

ZipReader::ZipReader(const fs::path& path)
    : display_name_(path_text(path.filename())), source_(std::make_unique<ZipSource>(path)) {
  read_directory();
}

ZipReader::ZipReader(std::string_view bytes, std::string display_name)
    : display_name_(std::move(display_name)), source_(std::make_unique<ZipSource>(bytes)) {
  read_directory();
}

ZipReader::ZipReader(EntryBytes bytes, std::string display_name)
    : display_name_(std::move(display_name)), source_(std::make_unique<ZipSource>(std::move(bytes))) {
  read_directory();
}

ZipReader::~ZipReader() = default;

void ZipReader::read_directory() {
  ZipSource& src = *source_;
  const std::uint64_t file_size = src.size();

  // 1. The end record, from one read of the file's tail.
  const std::size_t tail_size =
      static_cast<std::size_t>(std::min<std::uint64_t>(file_size, kEndRecordSize + kMaxCommentSize));
  const std::uint64_t tail_start = file_size - tail_size;
  std::string tail_buffer;
  const std::string_view tail = src.view(tail_start, tail_size, tail_buffer);
  const auto end_pos = find_end_record(tail);
  if (!end_pos) throw ZipArchiveError("不是ZIP文件");
  const char* eocd = tail.data() + *end_pos;
  if (le16(eocd + 4) != 0 || le16(eocd + 6) != 0) throw ZipArchiveError("不支持分卷ZIP文件");
  std::uint64_t count = le16(eocd + 10);
  std::uint64_t cd_size = le32(eocd + 12);
  std::uint64_t cd_offset = le32(eocd + 16);

  // 2. ZIP64: a locator right before the end record points to the real values.
  const std::uint64_t eocd_abs = tail_start + *end_pos;
  std::string scratch;
  if (eocd_abs >= kZip64LocatorSize) {
    const std::string_view locator = src.view(eocd_abs - kZip64LocatorSize, kZip64LocatorSize, scratch);
    if (le32(locator.data()) == kZip64LocatorSig) {
      const std::uint64_t z64_offset = le64(locator.data() + 8);
      if (z64_offset > file_size || file_size - z64_offset < kZip64EndRecordSize)
        throw ZipArchiveError("ZIP64 目录记录已损坏");
      const std::string_view z64 = src.view(z64_offset, kZip64EndRecordSize, scratch);
      if (le32(z64.data()) != kZip64EndRecordSig) throw ZipArchiveError("ZIP64 目录记录已损坏");
      count = le64(z64.data() + 32);
      cd_size = le64(z64.data() + 40);
      cd_offset = le64(z64.data() + 48);
    }
  }
  if (cd_offset > eocd_abs || cd_size > eocd_abs - cd_offset)
    throw ZipArchiveError("中央目录已损坏（位置超出文件范围）");
  if (count > cd_size / kCentralHeaderSize) throw ZipArchiveError("中央目录已损坏（条目数不符）");

  // 3. The central directory: taken from the tail when it is there already
  // (the usual case for small jars), else read in one go.
  std::string_view cd;
  if (src.in_memory()) {
    cd = src.view(cd_offset, static_cast<std::size_t>(cd_size), scratch);
  } else if (cd_offset >= tail_start) {
    directory_ = std::move(tail_buffer);
    cd = std::string_view(directory_).substr(static_cast<std::size_t>(cd_offset - tail_start),
                                             static_cast<std::size_t>(cd_size));
  } else {
    src.view(cd_offset, static_cast<std::size_t>(cd_size), directory_);
    cd = directory_;
  }

  // 4. One pass over it. Names are views into the directory; only names
  // that need preparing (non-ASCII, NUL, backslash) are stored again.
  struct Prepared {
    std::size_t entry, offset, size;
  };
  std::vector<Prepared> prepared;
  // Each entry written once as it is read (no zero-filled array first).
  entries_.reserve(static_cast<std::size_t>(count));
  std::size_t pos = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const auto damaged = [&] {
      return ZipArchiveError("中央目录已损坏（第 " + std::to_string(i + 1) + " 个条目）");
    };
    if (cd.size() - pos < kCentralHeaderSize || le32(cd.data() + pos) != kCentralHeaderSig) throw damaged();
    const char* h = cd.data() + pos;
    const std::size_t name_len = le16(h + 28), extra_len = le16(h + 30), comment_len = le16(h + 32);
    if (cd.size() - pos - kCentralHeaderSize < name_len + extra_len + comment_len) throw damaged();
    ZipEntryInfo& e = entries_.emplace_back();
    e.flags = le16(h + 8);
    e.method = le16(h + 10);
    e.crc32 = le32(h + 16);
    e.compressed_size = le32(h + 20);
    e.uncompressed_size = le32(h + 24);
    e.local_header_offset = le32(h + 42);
    e.raw_name = cd.substr(pos + kCentralHeaderSize, name_len);
    if (e.uncompressed_size == 0xFFFFFFFFu || e.compressed_size == 0xFFFFFFFFu ||
        e.local_header_offset == 0xFFFFFFFFu) {
      // The real values are in the ZIP64 extra field, in this order, each
      // present only when its 32-bit field is marked as too small.
      std::string_view extra(h + kCentralHeaderSize + name_len, extra_len);
      bool found = false;
      while (extra.size() >= 4) {
        const std::uint16_t id = le16(extra.data()), len = le16(extra.data() + 2);
        if (extra.size() - 4 < len) break;
        if (id == 0x0001) {
          std::string_view values = extra.substr(4, len);
          const auto take = [&](std::uint64_t& field) {
            if (field != 0xFFFFFFFFu || values.size() < 8) return;
            field = le64(values.data());
            values.remove_prefix(8);
          };
          take(e.uncompressed_size);
          take(e.compressed_size);
          const bool offset_wanted = e.local_header_offset == 0xFFFFFFFFu;
          take(e.local_header_offset);
          found = !offset_wanted || e.local_header_offset != 0xFFFFFFFFu;
          break;
        }
        extra.remove_prefix(4 + std::size_t{len});
      }
      if (e.local_header_offset == 0xFFFFFFFFu && !found)
        throw ZipArchiveError("中央目录已损坏（缺少 ZIP64 扩展字段）");
    }
    if (!needs_preparing(e.raw_name)) {
      e.name = e.raw_name;
    } else {
      auto name = prepare_entry_name(e.raw_name, (e.flags & kFlagUtf8) != 0);
      if (!name) {
        throw ZipUnsupportedError(display_name_ + " 的目录中有一个标记为 UTF-8 的条目名不是有效的 UTF-8: " +
                                  escaped_bytes(e.raw_name));
      }
      prepared.push_back({i, names_.size(), name->size()});
      names_ += *name;
    }
    pos += kCentralHeaderSize + name_len + extra_len + comment_len;
  }
  for (const Prepared& p : prepared) entries_[p.entry].name = std::string_view(names_).substr(p.offset, p.size);
}

std::uint64_t ZipReader::data_offset(const ZipEntryInfo& entry) {
  const std::uint64_t file_size = source_->size();
  const auto damaged = [&] { return ZipArchiveError("条目 " + std::string(entry.name) + " 的本地文件头已损坏"); };
  if (entry.local_header_offset > file_size || file_size - entry.local_header_offset < kLocalHeaderSize)
    throw damaged();
  // The header and, when the file holds them, the name bytes in one read.
  const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(
      kLocalHeaderSize + entry.raw_name.size(), file_size - entry.local_header_offset));
  std::string scratch;
  const std::string_view header = source_->view(entry.local_header_offset, wanted, scratch);
  if (le32(header.data()) != kLocalHeaderSig) throw damaged();
  // The directory's flags are the ones that count, as for everything else.
  if (entry.flags & kFlagPatchedData)
    throw ZipUnsupportedError("无法读取 " + display_name_ + " 中的 " + std::string(entry.name) +
                              ": 不支持压缩修补数据 (compressed patched data)");
  if (entry.flags & kFlagStrongEncryption)
    throw ZipUnsupportedError("无法读取 " + display_name_ + " 中的 " + std::string(entry.name) +
                              ": 条目使用强加密，不支持");
  const std::size_t name_len = le16(header.data() + 26);
  const std::size_t extra_len = le16(header.data() + 28);
  const auto mismatch = [&] {
    return ZipArchiveError("条目 " + std::string(entry.name) + " 的本地文件头中的文件名与目录不一致");
  };
  if (name_len != entry.raw_name.size()) throw mismatch();
  if (header.size() < kLocalHeaderSize + name_len) throw ZipArchiveError("文件意外结束");
  if (header.substr(kLocalHeaderSize, name_len) != entry.raw_name) throw mismatch();
  return entry.local_header_offset + kLocalHeaderSize + name_len + extra_len;
}

EntryBytes ZipReader::read(std::size_t index, std::uint64_t size_limit) {
  const ZipEntryInfo& entry = entries_.at(index);
  const std::uint64_t offset = data_offset(entry);
  const auto refuse = [&](const std::string& why) {
    return ZipUnsupportedError("无法读取 " + display_name_ + " 中的 " + std::string(entry.name) + ": " + why);
  };
  if (entry.flags & kFlagEncrypted) throw refuse("条目已加密");
  if (entry.method != kMethodStored && entry.method != kMethodDeflate && entry.method != kMethodBzip2 &&
      entry.method != kMethodLzma)
    throw refuse("不支持的压缩方法 " + std::to_string(entry.method));
  // Refused before anything is read: a decompression bomb costs nothing.
  if (entry.uncompressed_size > size_limit) {
    throw ZipEntryDataError("声明的解压后大小 " + std::to_string(entry.uncompressed_size) +
                            " 字节超过单个文件的上限 " + std::to_string(size_limit) + " 字节");
  }
  if (offset > source_->size() || entry.compressed_size > source_->size() - offset)
    throw ZipEntryDataError("文件意外结束");

  const auto size = static_cast<std::size_t>(entry.uncompressed_size);
  EntryBytes out(size);
  StoredData in(*source_, offset, entry.compressed_size);
  switch (entry.method) {
    case kMethodStored: {
      if (entry.compressed_size != entry.uncompressed_size) length_mismatch();
      char* to = out.mutable_data();
      for (std::string_view piece = in.next(); !piece.empty(); piece = in.next()) {
        std::memcpy(to, piece.data(), piece.size());
        to += piece.size();
      }
      break;
    }
    case kMethodDeflate: inflate_deflate(in, out.mutable_data(), size); break;
    case kMethodBzip2: inflate_bzip2(in, out.mutable_data(), size); break;
    case kMethodLzma: decode_lzma(in, out.mutable_data(), size); break;
  }
  const uLong crc = crc32_z(0L, reinterpret_cast<const Bytef*>(out.data()), out.size());
  if (static_cast<std::uint32_t>(crc) != entry.crc32) throw ZipEntryDataError("CRC 校验失败");
  return out;
}

}  // namespace varnel
