// Small helpers shared by the test suites.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace varnel::testing {

// A fresh folder below the system temp folder, removed with everything in it
// when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // rel is UTF-8 (a narrow text would be read in the ANSI code page on Windows).
  std::filesystem::path operator/(std::string_view rel) const;

 private:
  std::filesystem::path path_;
};

// Makes the process work in a fresh temporary folder for the object's life
// (config.json and Varnel.log live in the working directory).
class ScopedWorkDir {
 public:
  ScopedWorkDir();
  ~ScopedWorkDir();
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::filesystem::path previous_;
};

// The text with each "\n" written as the platform's text line ending, as
// the program writes its text files (CR LF on Windows).
std::string platform_lines(std::string_view text);

// Writes bytes to a file, creating parent folders.
void write_file(const std::filesystem::path& p, std::string_view bytes);
// The whole content of a file; throws when it cannot be read.
std::string read_file(const std::filesystem::path& p);

// Everything below a folder, to compare trees byte for byte: each path
// relative to it (UTF-8, "/" between folders, on every platform) with the
// file's bytes, "<dir>" for a folder and "<link TARGET>" for a symbolic link.
std::map<std::string, std::string> file_tree(const std::filesystem::path& dir);

}  // namespace varnel::testing
