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
#include <io.h>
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

}  // namespace

bool wildcard_match(std::string_view pattern, std::string_view name) {
  return match_from(to_u32_folded(pattern), 0, to_u32_folded(name), 0);
}

std::string path_text(const fs::path& p) {
  auto u8 = p.u8string();
  return std::string(u8.begin(), u8.end());
}

fs::path path_from_text(std::string_view utf8) {
  return fs::path(std::u8string(utf8.begin(), utf8.end()));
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

// Writes bytes to a fresh temporary file beside the target and returns its
// path; with `sync`, the data is on disk when it returns, otherwise its
// write-back has at least started. Throws std::system_error naming the
// target; nothing is left behind on failure.
fs::path write_temporary(const fs::path& target, std::string_view bytes, bool sync, int pid) {
  static std::atomic<unsigned> counter{0};
  fs::path tmp = target;
  tmp += ".tmp-" + std::to_string(pid) + "-" + std::to_string(counter++);

#ifdef _WIN32
  // The wide form: the narrow one would go through the ANSI code page and
  // fail for folders with Chinese names.
  std::FILE* f = ::_wfopen(tmp.c_str(), L"wb");
  if (!f) throw std::system_error(errno, std::generic_category(), path_text(target));
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  int err = ok ? 0 : errno;
  if (std::fflush(f) != 0 && ok) {
    ok = false;
    err = errno;
  }
  (void)sync;
  if (std::fclose(f) != 0 && ok) {
    ok = false;
    err = errno;
  }
#else
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), path_text(target));
  // One write() for the whole file; the loop only covers a short write.
  int err = 0;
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
  const bool ok = err == 0;
#endif
  if (!ok) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    throw std::system_error(err ? err : EIO, std::generic_category(), path_text(target));
  }
  return tmp;
}

// Renames the temporary over the target; removes it when that fails.
void replace_with(const fs::path& tmp, const fs::path& target) {
  std::error_code ec;
  fs::rename(tmp, target, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    throw std::system_error(ec, path_text(target));
  }
}

#ifndef _WIN32
// Puts a written file's data on disk; 0 or the system's error number.
int sync_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int rc = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return rc;
}

// True when the open file holds exactly `bytes` (its size already matched).
bool holds_bytes(int fd, std::string_view bytes) {
  constexpr std::size_t kChunk = 64 * 1024;
  const std::unique_ptr<char[]> buffer(new char[kChunk]);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pread(fd, buffer.get(), std::min(kChunk, bytes.size() - done), static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (std::memcmp(buffer.get(), bytes.data() + done, static_cast<std::size_t>(n)) != 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}
#endif

}  // namespace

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
#ifndef _WIN32
  // A file that already holds these bytes is left as it is: nothing to
  // write, flush or rename (a run repeated into the same folder mostly
  // finds its earlier files unchanged). Only the first write to a file in a
  // batch may be left out this way, so that several writes reaching one
  // file (two names of it) still end with the last one's bytes.
  const int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd >= 0) {
    struct stat st {};
    const bool known = ::fstat(fd, &st) == 0;
    bool same = false;
    if (known && !S_ISDIR(st.st_mode)) {
      const bool first = seen_.emplace(st.st_dev, st.st_ino).second;
      same = first && S_ISREG(st.st_mode) && static_cast<std::uintmax_t>(st.st_size) == bytes.size() &&
             holds_bytes(fd, bytes);
    }
    ::close(fd);
    // A folder in the target's place would only show at the rename; say so now.
    if (known && S_ISDIR(st.st_mode)) throw std::system_error(EISDIR, std::generic_category(), path_text(target));
    if (same) {
      ++writes_;
      return;
    }
  } else if (errno != ENOENT) {
    std::error_code ec;
    if (fs::is_directory(target, ec)) throw std::system_error(EISDIR, std::generic_category(), path_text(target));
  }
#else
  // A folder in the target's place would only show at the rename; say so now.
  std::error_code ec;
  if (fs::is_directory(target, ec)) throw std::system_error(EISDIR, std::generic_category(), path_text(target));
#endif
  pending_.push_back({target, write_temporary(target, bytes, false, pid_), writes_});
  ++writes_;
}

void AtomicFileBatch::commit() {
#ifndef _WIN32
  // All files are flushed at once, on many threads (they mostly wait for the
  // disk): the file system then commits them together instead of one
  // journal commit after another. The write-back started when each was
  // written, so most of the data is on its way already.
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
#endif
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
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::system_error(errno ? errno : ENOENT, std::generic_category(), path_text(path));
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::system_error(EIO, std::generic_category(), path_text(path));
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
