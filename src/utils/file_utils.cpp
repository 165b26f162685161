#include "utils/file_utils.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>
#include <cstdio>
#include <fstream>
#include <optional>
#include <system_error>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <process.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "utils/logger_setup.h"
#include "utils/text.h"

namespace fs = std::filesystem;

namespace varnel {

#ifdef _WIN32
namespace {

constexpr std::wstring_view kLongPrefix = L"\\\\?\\";
constexpr std::wstring_view kLongUncPrefix = L"\\\\?\\UNC\\";
// Below this many UTF-16 units every Win32 call takes a path as it is.
constexpr std::size_t kClassicPathLimit = 248;  // MAX_PATH less room for an 8.3 file name in a folder

std::string utf8_of(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr,
                                      nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0)
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace
#endif

namespace {

std::u32string to_u32_folded(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) {
    char32_t c = text::decode_one(s, pos);
    if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
    out += c;
  }
  return out;
}

// Matches the set that starts after '[' at p[i]; on return i is past ']'.
// Returns nullopt when the bracket is not closed (then '[' is literal).
std::optional<bool> match_set(const std::u32string& p, std::size_t& i, char32_t c) {
  std::size_t j = i;
  bool negate = false;
  if (j < p.size() && (p[j] == '!' || p[j] == '^')) {
    negate = true;
    ++j;
  }
  bool matched = false;
  bool first = true;
  while (j < p.size() && (first || p[j] != ']')) {
    first = false;
    char32_t lo = p[j];
    if (j + 2 < p.size() && p[j + 1] == '-' && p[j + 2] != ']') {
      char32_t hi = p[j + 2];
      if (lo <= c && c <= hi) matched = true;
      j += 3;
    } else {
      if (lo == c) matched = true;
      ++j;
    }
  }
  if (j >= p.size()) return std::nullopt;
  i = j + 1;
  return matched != negate;
}

bool match_from(const std::u32string& p, std::size_t pi, const std::u32string& n, std::size_t ni) {
  while (pi < p.size()) {
    char32_t pc = p[pi];
    if (pc == '*') {
      while (pi < p.size() && p[pi] == '*') ++pi;
      if (pi == p.size()) return true;
      for (std::size_t k = ni; k <= n.size(); ++k)
        if (match_from(p, pi, n, k)) return true;
      return false;
    }
    if (ni >= n.size()) return false;
    if (pc == '?') {
      ++pi;
      ++ni;
      continue;
    }
    if (pc == '[') {
      std::size_t after = pi + 1;
      auto r = match_set(p, after, n[ni]);
      if (r) {
        if (!*r) return false;
        pi = after;
        ++ni;
        continue;
      }
    }
    if (pc != n[ni]) return false;
    ++pi;
    ++ni;
  }
  return ni == n.size();
}

#ifdef _WIN32
// The folder's entries with the Windows API itself: the C runtime's folder
// listing under std::filesystem goes through a 260-character buffer, and a
// long-path prefix does not get past it. Links and junctions to folders
// (reparse points) count as files, so they are not entered.
void search(const fs::path& dir, const std::u32string& pattern, std::vector<fs::path>& out) {
  std::wstring query = long_path_form(dir).native();
  if (!query.empty() && query.back() != L'\\') query += L'\\';
  query += L'*';
  WIN32_FIND_DATAW data;
  const HANDLE find = ::FindFirstFileExW(query.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr,
                                         FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) return;  // cannot be listed: passed over silently
  std::vector<fs::path> subdirs;
  do {
    const std::wstring_view name(data.cFileName);
    if (name == L"." || name == L"..") continue;
    // Deep below a short folder a path may outgrow Windows' classic limit.
    const fs::path p = long_path_form(dir / data.cFileName);
    if (match_from(pattern, 0, to_u32_folded(utf8_of(name)), 0)) out.push_back(p);
    const DWORD a = data.dwFileAttributes;
    if ((a & FILE_ATTRIBUTE_DIRECTORY) && !(a & FILE_ATTRIBUTE_REPARSE_POINT)) subdirs.push_back(p);
  } while (::FindNextFileW(find, &data));
  ::FindClose(find);
  for (const auto& sub : subdirs) search(sub, pattern, out);
}
#else
void search(const fs::path& dir, const std::u32string& pattern, std::vector<fs::path>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;  // cannot be listed: passed over silently
  std::vector<fs::path> subdirs;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::directory_entry& entry = *it;
    const fs::path& p = entry.path();
    if (match_from(pattern, 0, to_u32_folded(path_text(p.filename())), 0)) out.push_back(p);
    std::error_code ec2;
    if (entry.is_directory(ec2) && !entry.is_symlink(ec2)) subdirs.push_back(p);
  }
  for (const auto& sub : subdirs) search(sub, pattern, out);
}
#endif

}  // namespace

bool wildcard_match(std::string_view pattern, std::string_view name) {
  return match_from(to_u32_folded(pattern), 0, to_u32_folded(name), 0);
}


std::string path_text(const fs::path& p) {
#ifdef _WIN32
  std::wstring_view wide = p.native();
  // What the user gave, without the prefix that only lifts the length limit.
  if (wide.starts_with(kLongUncPrefix)) return "\\\\" + utf8_of(wide.substr(kLongUncPrefix.size()));
  if (wide.starts_with(kLongPrefix)) wide.remove_prefix(kLongPrefix.size());
  return utf8_of(wide);
#else
  return p.native();
#endif
}

fs::path path_from_text(std::string_view utf8) {
  if (!text::is_valid_utf8(utf8)) throw PathTextError("路径不是有效的 UTF-8 文本");
  if (utf8.find('\0') != std::string_view::npos) throw PathTextError("路径中含有 NUL 字符");
#ifdef _WIN32
  std::wstring wide;
  if (!utf8.empty()) {
    const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                                        nullptr, 0);
    if (n <= 0) throw PathTextError("路径不是有效的 UTF-8 文本");
    wide.resize(static_cast<std::size_t>(n));
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
  }
  for (wchar_t& c : wide)
    if (c == L'/') c = L'\\';
  return long_path_form(fs::path(std::move(wide)));
#else
  return fs::path(std::string(utf8));
#endif
}

fs::path long_path_form(const fs::path& p) {
#ifdef _WIN32
  if (p.native().size() < kClassicPathLimit || p.native().starts_with(kLongPrefix)) return p;
  // Made absolute and normal here, since with the prefix Windows takes every
  // character literally (no "..", no "/").
  std::error_code ec;
  fs::path full = fs::absolute(p, ec);
  if (ec) return p;
  full = full.lexically_normal();
  const std::wstring& n = full.native();
  if (n.starts_with(L"\\\\")) return fs::path(std::wstring(kLongUncPrefix) + n.substr(2));
  return fs::path(std::wstring(kLongPrefix) + n);
#else
  return p;
#endif
}

fs::path path_from_setting(std::string_view setting, std::string_view utf8) {
  try {
    return path_from_text(utf8);
  } catch (const PathTextError& e) {
    throw PathTextError("设置 " + std::string(setting) + " 中的路径无法使用: " + e.what());
  }
}

std::optional<std::string> windows_name_problem(std::string_view name) {
  if (name.empty()) return "名称为空";
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20) return "含有控制字符";
    if (std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos)
      return std::string("含有 Windows 不允许的字符 ") + c;
  }
  if (name.back() == '.' || name.back() == ' ') return "以点或空格结尾";
  // The device names count whatever follows the first dot ("nul.txt",
  // "con.tar.gz") and with spaces before it.
  std::string stem = text::ascii_lower(name.substr(0, name.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  const bool device = stem == "con" || stem == "prn" || stem == "aux" || stem == "nul" ||
                      (stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] >= '1' &&
                       stem[3] <= '9');
  if (device) {
    for (char& c : stem) c = static_cast<char>(c - 'a' + 'A');
    if (stem.size() == 4) stem[3] = static_cast<char>(stem[3] - 'A' + 'a');  // the digit, back
    return "是 Windows 的保留设备名 " + stem;
  }
  return std::nullopt;
}

std::string generic_path_text(const fs::path& p) {
  const std::u8string u = p.generic_u8string();
  return std::string(u.begin(), u.end());
}

std::vector<std::string> files_below(const fs::path& root, bool recursive,
                                     std::initializer_list<std::string_view> extensions) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return out;
  const auto consider = [&](const fs::directory_entry& e) {
    std::error_code ec2;
    if (!e.is_regular_file(ec2)) return;
    if (extensions.size() > 0) {
      const std::string name = text::ascii_lower(path_text(e.path().filename()));
      if (std::none_of(extensions.begin(), extensions.end(), [&](std::string_view x) { return name.ends_with(x); }))
        return;
    }
    out.push_back(generic_path_text(e.path().lexically_relative(root)));
  };
  if (recursive) {
    for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec))
      consider(*it);
  } else {
    for (fs::directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end; !ec && it != end;
         it.increment(ec))
      consider(*it);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<fs::path> find_files_in_dir(const fs::path& directory, std::string_view pattern) {
  std::error_code ec;
  if (!fs::is_directory(directory, ec)) {
    log::warning("目录不存在: " + path_text(directory));
    return {};
  }
  std::vector<fs::path> out;
  search(directory, to_u32_folded(pattern), out);
  return out;
}

namespace {

int process_id() {
#ifdef _WIN32
  return _getpid();
#else
  return ::getpid();
#endif
}

#ifdef _WIN32
// The errno value closest to a Windows error, so that messages read the same
// on every system.
int errno_of(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_INVALID_NAME:
    case ERROR_DIRECTORY:
      return EINVAL;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    default:
      return EIO;
  }
}

// A handle that closes itself.
struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  explicit Handle(HANDLE handle) : h(handle) {}
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool ok() const { return h != INVALID_HANDLE_VALUE; }
  // 0, or the errno value of the failed close.
  int close() {
    const BOOL done = ::CloseHandle(h);
    h = INVALID_HANDLE_VALUE;
    return done ? 0 : errno_of(::GetLastError());
  }
};

// Puts a written file's data on disk; 0 or an errno value.
int sync_file(const fs::path& path) {
  Handle file(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.ok()) return errno_of(::GetLastError());
  const int rc = ::FlushFileBuffers(file.h) ? 0 : errno_of(::GetLastError());
  const int closed = file.close();
  return rc ? rc : closed;
}
#else
// Puts a written file's data on disk; 0 or the system's error number.
int sync_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int rc = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return rc;
}
#endif

// Writes bytes to a fresh temporary file beside the target and returns its
// path; with `sync`, the data is on disk when it returns, otherwise its
// write-back has at least started (on Linux). Throws std::system_error
// naming the target; nothing is left behind on failure.
fs::path write_temporary(const fs::path& target, std::string_view bytes, bool sync, int pid) {
  static std::atomic<unsigned> counter{0};
  fs::path tmp = target;
  tmp += ".tmp-" + std::to_string(pid) + "-" + std::to_string(counter++);

  int err = 0;
#ifdef _WIN32
  Handle file(::CreateFileW(tmp.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.ok()) throw std::system_error(errno_of(::GetLastError()), std::generic_category(), path_text(target));
  for (std::size_t done = 0; done < bytes.size() && err == 0;) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    if (!::WriteFile(file.h, bytes.data() + done, chunk, &written, nullptr)) err = errno_of(::GetLastError());
    else if (written == 0) err = EIO;
    done += written;
  }
  if (err == 0 && sync && !::FlushFileBuffers(file.h)) err = errno_of(::GetLastError());
  if (const int closed = file.close(); err == 0) err = closed;
#else
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), path_text(target));
  // One write() for the whole file; the loop only covers a short write.
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (err == 0) {
    if (sync) {
      if (::fsync(fd) != 0) err = errno;
    } else {
#ifdef __linux__
      // Starts putting the data on disk now, while the caller goes on with
      // the next files; the flush before the rename then mostly only waits.
      // A hint: its failure changes nothing.
      (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
    }
  }
  if (::close(fd) != 0 && err == 0) err = errno;
#endif
  if (err != 0) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    throw std::system_error(err, std::generic_category(), path_text(target));
  }
  return tmp;
}

// Renames the temporary over the target; removes it when that fails.
void replace_with(const fs::path& tmp, const fs::path& target) {
  std::error_code ec;
#ifdef _WIN32
  // The rename is on disk when this returns, like the data before it.
  if (!::MoveFileExW(tmp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    ec = std::error_code(errno_of(::GetLastError()), std::generic_category());
#else
  fs::rename(tmp, target, ec);
#endif
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    throw std::system_error(ec, path_text(target));
  }
}

// True when the open file holds exactly `bytes` (its size already matched).
bool holds_bytes(const RandomAccessFile& file, std::string_view bytes) {
  constexpr std::size_t kChunk = 64 * 1024;
  const std::unique_ptr<char[]> buffer(new char[kChunk]);
  for (std::size_t done = 0; done < bytes.size();) {
    const std::size_t n = std::min(kChunk, bytes.size() - done);
    if (file.read_at(done, n, buffer.get()) != 0) return false;
    if (std::memcmp(buffer.get(), bytes.data() + done, n) != 0) return false;
    done += n;
  }
  return true;
}

}  // namespace

RandomAccessFile::RandomAccessFile(const fs::path& path) {
#ifdef _WIN32
  // Others may go on reading, writing, renaming or deleting the file (as a
  // POSIX open allows); FILE_FLAG_BACKUP_SEMANTICS lets a folder open too.
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    throw std::system_error(errno_of(::GetLastError()), std::generic_category(), path_text(path));
  handle_ = h;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) {
    const int err = errno_of(::GetLastError());
    ::CloseHandle(h);
    handle_ = nullptr;
    throw std::system_error(err, std::generic_category(), path_text(path));
  }
  directory_ = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  regular_ = !directory_ && ::GetFileType(h) == FILE_TYPE_DISK;
  size_ = directory_ ? 0 : (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  identity_ = {info.dwVolumeSerialNumber, (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
#else
  // O_NONBLOCK: a FIFO in a file's place must not hang the open.
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), path_text(path));
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    const int err = errno;
    ::close(fd_);
    fd_ = -1;
    throw std::system_error(err, std::generic_category(), path_text(path));
  }
  directory_ = S_ISDIR(st.st_mode);
  regular_ = S_ISREG(st.st_mode);
  size_ = static_cast<std::uint64_t>(st.st_size);
  identity_ = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
#endif
}

RandomAccessFile::~RandomAccessFile() {
#ifdef _WIN32
  if (handle_ != nullptr) ::CloseHandle(static_cast<HANDLE>(handle_));
#else
  if (fd_ >= 0) ::close(fd_);
#endif
}

int RandomAccessFile::read_at(std::uint64_t offset, std::size_t n, char* out) const {
  while (n > 0) {
    const std::size_t chunk = std::min<std::size_t>(n, 1u << 30);
#ifdef _WIN32
    // An explicit offset on a handle opened without FILE_FLAG_OVERLAPPED: a
    // synchronous read at that offset, which no other thread's read moves.
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    if (!::ReadFile(static_cast<HANDLE>(handle_), out, static_cast<DWORD>(chunk), &got, &at)) {
      const DWORD error = ::GetLastError();
      return error == ERROR_HANDLE_EOF ? EIO : errno_of(error);
    }
#else
    const ssize_t got = ::pread(fd_, out, chunk, static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno ? errno : EIO;
    }
#endif
    if (got == 0) return EIO;
    n -= static_cast<std::size_t>(got);
    out += got;
    offset += static_cast<std::uint64_t>(got);
  }
  return 0;
}

std::FILE* open_stdio_file(const fs::path& path, const char* mode) {
#ifdef _WIN32
  std::wstring wide_mode(mode, mode + std::strlen(mode));
  return ::_wfopen(path.c_str(), wide_mode.c_str());
#else
  return std::fopen(path.c_str(), mode);
#endif
}

void write_file_atomically(const fs::path& target, std::string_view bytes) {
  replace_with(write_temporary(target, bytes, true, process_id()), target);
}

AtomicFileBatch::AtomicFileBatch() : pid_(process_id()) {}

AtomicFileBatch::~AtomicFileBatch() { discard(); }

void AtomicFileBatch::discard() {
  std::error_code ignored;
  for (const Pending& p : pending_) fs::remove(p.tmp, ignored);
  pending_.clear();
}

void AtomicFileBatch::write(const fs::path& target, std::string_view bytes) {
  // A file that already holds these bytes is left as it is: nothing to
  // write, flush or rename (a run repeated into the same folder mostly
  // finds its earlier files unchanged). Only the first write to a file in a
  // batch may be left out this way, so that several writes reaching one
  // file (two names of it) still end with the last one's bytes.
  std::optional<RandomAccessFile> existing;
  try {
    existing.emplace(target);
  } catch (const std::system_error& e) {
    if (e.code().value() != ENOENT) {
      std::error_code ec;
      if (fs::is_directory(target, ec)) throw std::system_error(EISDIR, std::generic_category(), path_text(target));
    }
  }
  if (existing) {
    // A folder in the target's place would only show at the rename; say so now.
    if (existing->is_directory()) throw std::system_error(EISDIR, std::generic_category(), path_text(target));
    const bool first = seen_.insert(existing->identity()).second;
    if (first && existing->is_regular() && existing->size() == bytes.size() && holds_bytes(*existing, bytes)) {
      ++writes_;
      return;
    }
  }
  existing.reset();  // Windows cannot rename over a file held open
  pending_.push_back({target, write_temporary(target, bytes, false, pid_), writes_});
  ++writes_;
}

void AtomicFileBatch::commit() {
  // All files are flushed at once, on many threads (they mostly wait for the
  // disk): the file system then commits them together instead of one
  // journal commit after another. On Linux the write-back started when each
  // was written, so most of the data is on its way already.
  std::vector<int> errors(pending_.size(), 0);
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t i = next++; i < pending_.size(); i = next++) errors[i] = sync_file(pending_[i].tmp);
  };
  const std::size_t helpers = std::min<std::size_t>(pending_.size() / 4, 15);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < helpers; ++t) threads.emplace_back(work);
  work();
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    if (errors[i]) {
      CommitError error(pending_[i].index,
                        std::system_error(errors[i], std::generic_category(), path_text(pending_[i].target)));
      discard();
      throw error;
    }
  }
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    try {
      replace_with(pending_[i].tmp, pending_[i].target);
    } catch (const std::system_error& e) {
      const std::size_t index = pending_[i].index;
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(i + 1));
      discard();
      throw CommitError(index, e);
    }
  }
  pending_.clear();
}

std::string read_whole_file(const fs::path& path) {
  const RandomAccessFile file(path);
  if (file.is_directory()) throw std::system_error(EISDIR, std::generic_category(), path_text(path));
  std::string data;
  if (file.is_regular()) {
    data.resize(static_cast<std::size_t>(file.size()));
    if (const int err = file.read_at(0, data.size(), data.data()))
      throw std::system_error(err, std::generic_category(), path_text(path));
    return data;
  }
  // Not a plain file (a pipe, /dev/stdin): read it as a stream.
  std::FILE* f = open_stdio_file(path, "rb");
  if (!f) throw std::system_error(errno ? errno : EIO, std::generic_category(), path_text(path));
  char buffer[64 * 1024];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) data.append(buffer, n);
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) throw std::system_error(EIO, std::generic_category(), path_text(path));
  return data;
}

namespace {

// True when both are regular files with the same bytes.
bool same_file_content(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  if (!fs::is_regular_file(a, ec) || !fs::is_regular_file(b, ec)) return false;
  const auto size_a = fs::file_size(a, ec);
  if (ec) return false;
  const auto size_b = fs::file_size(b, ec);
  if (ec || size_a != size_b) return false;
  try {
    return read_whole_file(a) == read_whole_file(b);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

fs::path move_damaged_file_aside(const fs::path& path) {
  constexpr int kMaxBackups = 1000;
  for (int i = 0; i < kMaxBackups; ++i) {
    fs::path candidate = path;
    candidate += i == 0 ? std::string(".bak") : ".bak." + std::to_string(i);
    std::error_code ec;
    const auto st = fs::symlink_status(candidate, ec);
    if (st.type() == fs::file_type::not_found) {
      fs::rename(path, candidate);  // throws filesystem_error with the reason
      return candidate;
    }
    if (same_file_content(candidate, path)) {
      fs::remove(path);
      return candidate;
    }
  }
  throw std::system_error(EEXIST, std::generic_category(), "备份文件过多");
}

}  // namespace varnel
