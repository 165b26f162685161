#include "utils/file_utils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "log_capture.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace varnel;
using varnel::testing::LogCapture;
using varnel::testing::TempDir;
using varnel::testing::read_file;
using varnel::testing::write_file;

namespace {

std::vector<std::string> relative_names(const std::vector<fs::path>& found, const fs::path& base) {
  std::vector<std::string> out;
  for (const auto& p : found) out.push_back(p.lexically_relative(base).generic_string());
  return out;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace

TEST(FindFiles, FolderMatchesFirstThenEachSubfolderDepthFirst) {
  TempDir d;
  for (const char* f : {"a.jar", "b.JAR", "readme.txt", "sub1/c.jar", "sub1/deep/d.jar", "sub1/deep/skip.zip",
                        "sub2/e.jar", "sub2/f.jar.disabled"})
    write_file(d / f, "x");
  const auto found = relative_names(find_files_in_dir(d.path(), "*.jar"), d.path());
  ASSERT_EQ(found.size(), 5u);
  // The listing order inside one folder is the system's; the grouping is not.
  EXPECT_EQ(sorted({found[0], found[1]}), (std::vector<std::string>{"a.jar", "b.JAR"}));
  const std::vector<std::string> rest(found.begin() + 2, found.end());
  const std::vector<std::string> sub1_first{"sub1/c.jar", "sub1/deep/d.jar", "sub2/e.jar"};
  const std::vector<std::string> sub2_first{"sub2/e.jar", "sub1/c.jar", "sub1/deep/d.jar"};
  EXPECT_TRUE(rest == sub1_first || rest == sub2_first) << ::testing::PrintToString(found);
}

TEST(FindFiles, WhatMatches) {
  TempDir d;
  for (const char* f : {"X.JAR", "Mixed.Jar", "x.jar.disabled", "jar", "xjar", ".jar", "模组.jar", "old.jar/inner.jar"})
    write_file(d / f, "x");
  fs::create_directories(d / "empty.jar");
  const auto found = relative_names(find_files_in_dir(d.path(), "*.jar"), d.path());
  // Folders named like archives are listed (and searched like any folder).
  EXPECT_EQ(sorted(found), (std::vector<std::string>{".jar", "Mixed.Jar", "X.JAR", "empty.jar", "old.jar",
                                                     "old.jar/inner.jar", "模组.jar"}));
}

TEST(FindFiles, SymbolicLinksToFoldersAreNotEntered) {
  TempDir d;
  write_file(d / "outside/inside.jar", "x");
  write_file(d / "real.jar", "x");
  fs::create_directories(d / "root");
  fs::create_directory_symlink(d / "outside", d / "root" / "link");
  fs::create_directory_symlink(d / "outside", d / "root" / "linked.jar");
  fs::create_symlink(d / "real.jar", d / "root" / "file.jar");
  const auto found = relative_names(find_files_in_dir(d / "root", "*.jar"), d / "root");
  EXPECT_EQ(sorted(found), (std::vector<std::string>{"file.jar", "linked.jar"}));
}

TEST(FindFiles, MissingFolderWarnsAndGivesNothing) {
  TempDir d;
  write_file(d / "file.jar", "x");
  LogCapture logs;
  EXPECT_TRUE(find_files_in_dir(d / "missing", "*.jar").empty());
  EXPECT_TRUE(find_files_in_dir(d / "file.jar", "*.jar").empty());
  EXPECT_EQ(logs.texts(), (std::vector<std::string>{"WARNING 目录不存在: " + path_text(d / "missing"),
                                                    "WARNING 目录不存在: " + path_text(d / "file.jar")}));
}

TEST(FindFiles, UnlistableFolderIsPassedOverSilently) {
#ifdef _WIN32
  GTEST_SKIP() << "POSIX permissions";
#else
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not apply to root";
#endif
  TempDir d;
  write_file(d / "locked/hidden.jar", "x");
  write_file(d / "a.jar", "x");
  fs::permissions(d / "locked", fs::perms::none);
  LogCapture logs;
  const auto found = relative_names(find_files_in_dir(d.path(), "*.jar"), d.path());
  EXPECT_EQ(found, std::vector<std::string>{"a.jar"});
  EXPECT_TRUE(logs.lines().empty());
}

TEST(Wildcard, ShellPatternsIgnoringCase) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  };
  const Case cases[] = {
      {"*.jar", "a.jar", true},        {"*.jar", "A.JAR", true},       {"*.jar", "a.jar.disabled", false},
      {"*.jar", ".jar", true},         {"*.jar", "ajar", false},       {"?.jar", "a.jar", true},
      {"?.jar", "ab.jar", false},      {"[ab].jar", "B.jar", true},    {"[!ab].jar", "c.jar", true},
      {"[!ab].jar", "a.jar", false},   {"[a-c]x", "bx", true},         {"[abc", "[abc", true},
      {"*模组*", "我的模组.jar", true}, {"?.jar", "模.jar", true},     {"*a*b*c*d*e*f", "aaaaaaaaaaaaaaaaaaaa", false},
  };
  for (const auto& c : cases) EXPECT_EQ(wildcard_match(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
}

TEST(WriteFileAtomically, CreatesAndReplacesWithoutLeftovers) {
  TempDir d;
  const fs::path target = d / "zh_cn.json";
  write_file_atomically(target, "first");
  EXPECT_EQ(read_file(target), "first");
  write_file_atomically(target, std::string("second\0bytes", 12));
  EXPECT_EQ(read_file(target), std::string("second\0bytes", 12));
  write_file_atomically(target, "");
  EXPECT_EQ(read_file(target), "");
  EXPECT_EQ(std::distance(fs::directory_iterator(d.path()), fs::directory_iterator()), 1);
}

TEST(WriteFileAtomically, FailuresThrowAndLeaveNoTemporaryFile) {
  TempDir d;
  EXPECT_THROW(write_file_atomically(d / "missing" / "x.json", "x"), std::system_error);
  fs::create_directories(d / "taken" / "inside");
  EXPECT_THROW(write_file_atomically(d / "taken", "x"), std::system_error);
  EXPECT_TRUE(fs::is_directory(d / "taken" / "inside"));
  EXPECT_EQ(std::distance(fs::directory_iterator(d.path()), fs::directory_iterator()), 1);
}

namespace {

// Every file below the folder, as sorted relative names.
std::vector<std::string> files_below(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out.push_back(e.path().lexically_relative(dir).generic_string());
  return sorted(out);
}

}  // namespace

TEST(AtomicFileBatch, TargetsChangeOnlyAtCommit) {
  TempDir d;
  write_file(d / "a.json", "old a");
  {
    AtomicFileBatch batch;
    batch.write(d / "a.json", "new a");
    batch.write(d / "b.json", "new b");
    EXPECT_EQ(read_file(d / "a.json"), "old a");
    EXPECT_FALSE(fs::exists(d / "b.json"));
    batch.commit();
    EXPECT_EQ(read_file(d / "a.json"), "new a");
    EXPECT_EQ(read_file(d / "b.json"), "new b");
  }
  EXPECT_EQ(files_below(d.path()), (std::vector<std::string>{"a.json", "b.json"}));

  // Not committed: nothing changes and no temporary stays.
  {
    AtomicFileBatch batch;
    batch.write(d / "a.json", "never");
    batch.write(d / "c.json", "never");
  }
  EXPECT_EQ(read_file(d / "a.json"), "new a");
  EXPECT_EQ(files_below(d.path()), (std::vector<std::string>{"a.json", "b.json"}));
}

TEST(AtomicFileBatch, FailuresNameTheFileAndLeaveNoTemporary) {
  TempDir d;
  fs::create_directories(d / "dir.json");
  AtomicFileBatch batch;
  EXPECT_THROW(batch.write(d / "dir.json", "x"), std::system_error);  // a folder in the way
  EXPECT_THROW(batch.write(d / "missing" / "x.json", "x"), std::system_error);

  batch.write(d / "first.json", "1");
  batch.write(d / "second.json", "2");
  batch.write(d / "third.json", "3");
  fs::create_directories(d / "second.json");  // appears before the renames
  try {
    batch.commit();
    ADD_FAILURE() << "no error";
  } catch (const AtomicFileBatch::CommitError& e) {
    EXPECT_EQ(e.index, 1u);
  }
  EXPECT_EQ(read_file(d / "first.json"), "1");
  EXPECT_EQ(files_below(d.path()), std::vector<std::string>{"first.json"});
}

#ifndef _WIN32
// A target already holding the bytes keeps its file (the same inode), others
// are replaced; a file reached by two writes ends with the last one's bytes
// even when the last write finds it holding the same bytes.
TEST(AtomicFileBatch, TargetsHoldingTheBytesAlreadyAreLeftAsTheyAre) {
  TempDir d;
  const auto inode = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_ino;
  };
  write_file(d / "same.json", "text");
  write_file(d / "same_size.json", "abcd");
  write_file(d / "longer.json", "text");
  write_file(d / "linked.json", "C");
  fs::create_symlink("linked.json", d / "link.json");
  const auto same_inode = inode(d / "same.json");
  const auto same_size_inode = inode(d / "same_size.json");

  AtomicFileBatch batch;
  batch.write(d / "same.json", "text");
  batch.write(d / "same_size.json", "abce");
  batch.write(d / "longer.json", "text, longer");
  batch.write(d / "linked.json", "x");
  batch.write(d / "link.json", "C");  // the file just written, through a link
  EXPECT_EQ(batch.size(), 4u);
  batch.commit();

  EXPECT_EQ(inode(d / "same.json"), same_inode);
  EXPECT_EQ(read_file(d / "same.json"), "text");
  EXPECT_NE(inode(d / "same_size.json"), same_size_inode);
  EXPECT_EQ(read_file(d / "same_size.json"), "abce");
  EXPECT_EQ(read_file(d / "longer.json"), "text, longer");
  EXPECT_EQ(read_file(d / "linked.json"), "x");
  EXPECT_FALSE(fs::is_symlink(d / "link.json"));
  EXPECT_EQ(read_file(d / "link.json"), "C");
  EXPECT_EQ(files_below(d.path()), (std::vector<std::string>{"link.json", "linked.json", "longer.json",
                                                             "same.json", "same_size.json"}));
}
#endif
