#include "test_support.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <random>
#include <stdexcept>
#ifdef _WIN32
#include <process.h>
#define getpid _getpid
#else
#include <unistd.h>
#endif

#include "utils/file_utils.h"
#include "utils/text.h"

namespace fs = std::filesystem;

namespace varnel::testing {

TempDir::TempDir() {
  static std::atomic<int> counter{0};
  std::random_device rd;
  for (;;) {
    path_ = fs::temp_directory_path() /
            ("varnel-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
             std::to_string(rd() % 100000));
    if (fs::create_directory(path_)) break;
  }
}

fs::path TempDir::operator/(std::string_view rel) const { return path_ / path_from_text(rel); }

TempDir::~TempDir() {
  std::error_code ec;
  // Restore write permission that a test may have taken away, then remove.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

ScopedWorkDir::ScopedWorkDir() : previous_(fs::current_path()) { fs::current_path(dir_.path()); }
ScopedWorkDir::~ScopedWorkDir() {
  std::error_code ec;
  fs::current_path(previous_, ec);
}

std::string platform_lines(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n') out += text::kLineEnding;
    else out += c;
  }
  return out;
}

void write_file(const fs::path& p, std::string_view bytes) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path_text(p));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path_text(p));
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::map<std::string, std::string> file_tree(const fs::path& dir) {
  // path_text, not generic_string(): the latter uses the ANSI code page on Windows.
  const auto text = [](const fs::path& p) {
    std::string t = path_text(p);
    std::replace(t.begin(), t.end(), '\\', '/');
    return t;
  };
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = text(e.path().lexically_relative(dir));
    if (e.is_symlink()) out[rel] = "<link " + text(fs::read_symlink(e.path())) + ">";
    else if (e.is_directory()) out[rel] = "<dir>";
    else out[rel] = read_file(e.path());
  }
  return out;
}

}  // namespace varnel::testing
