/*
 * Runs the file helpers on real files in temporary folders and judges them by what is on disk
 * afterwards, by the errors thrown and by the lines logged. The listing tests turn results into
 * relative names and sort them where the system decides the order. The write tests cover the
 * single atomic write and the batch, where write() stages contents and commit() puts them in
 * place; they list the folder at the end to find leftover temporaries. The rest covers
 * text-to-path conversion, Windows name rules and reads at an offset.
 */
#include "utils/file_utils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <cerrno>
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

// Purely lexical, so links are not resolved and the disk is not touched. The order of the input is
// kept, because one test checks it, and generic_string gives "/" on Windows too.
std::vector<std::string> relative_names(const std::vector<fs::path>& found, const fs::path& base) {
  std::vector<std::string> out;
  for (const auto& p : found) out.push_back(p.lexically_relative(base).generic_string());
  return out;
}

// Takes a copy, so the caller's list keeps the order the search gave it.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace

TEST(FilesBelow, RelativeGenericNamesSortedRecursiveOrNot) {
  TempDir dir;
  write_file(dir / "b.snbt", "");
  write_file(dir / "A.SNBT", "");
  write_file(dir / "sub/c.snbt", "");
  write_file(dir / "sub/d.txt", "");
  // Goes through path_from_text because fs::path on Windows reads a plain narrow string in the
  // system code page, not as UTF-8.
  write_file(dir.path() / path_from_text("任务/e.snbt"), "");
  // A.SNBT is found through ".snbt", so the extension is compared without regard to case while the
  // name keeps its own spelling.
  EXPECT_EQ(files_below(dir.path(), false, {".snbt"}), (std::vector<std::string>{"A.SNBT", "b.snbt"}));
  EXPECT_EQ(files_below(dir.path(), true, {".snbt"}),
            (std::vector<std::string>{"A.SNBT", "b.snbt", "sub/c.snbt", "任务/e.snbt"}));
  // Without an extension list d.txt is included as well. Names are relative to the folder asked
  // for, hence "c.snbt" and not "sub/c.snbt".
  EXPECT_EQ(files_below(dir.path() / "sub", true), (std::vector<std::string>{"c.snbt", "d.txt"}));
  EXPECT_TRUE(files_below(dir / "missing", true).empty());
}

TEST(FindFiles, FolderMatchesFirstThenEachSubfolderDepthFirst) {
  TempDir d;
  for (const char* f : {"a.jar", "b.JAR", "readme.txt", "sub1/c.jar", "sub1/deep/d.jar", "sub1/deep/skip.zip",
                        "sub2/e.jar", "sub2/f.jar.disabled"})
    write_file(d / f, "x");
  const auto found = relative_names(find_files_in_dir(d.path(), "*.jar"), d.path());
  // Has to be an ASSERT: the lines below index found[0] and found[1] and step two past begin(),
  // which a shorter list would not allow. Of the eight files, readme.txt, skip.zip and
  // f.jar.disabled do not match.
  ASSERT_EQ(found.size(), 5u);
  // The listing order inside one folder is the system's; the grouping is not.
  EXPECT_EQ(sorted({found[0], found[1]}), (std::vector<std::string>{"a.jar", "b.JAR"}));
  const std::vector<std::string> rest(found.begin() + 2, found.end());
  // The system may list sub1 or sub2 first, but sub1/deep has to come right after sub1's own file
  // and before its sibling sub2, so just two orders are accepted.
  const std::vector<std::string> sub1_first{"sub1/c.jar", "sub1/deep/d.jar", "sub2/e.jar"};
  const std::vector<std::string> sub2_first{"sub2/e.jar", "sub1/c.jar", "sub1/deep/d.jar"};
  EXPECT_TRUE(rest == sub1_first || rest == sub2_first) << ::testing::PrintToString(found);
}

// "jar" and "xjar" fail for want of the dot, while ".jar" matches because the star may stand for
// nothing.
TEST(FindFiles, WhatMatches) {
  TempDir d;
  for (const char* f : {"X.JAR", "Mixed.Jar", "x.jar.disabled", "jar", "xjar", ".jar", "模组.jar", "old.jar/inner.jar"})
    write_file(d / f, "x");
  // Holds no file, so it can appear in the result only through its own name. old.jar shows the
  // other half: it is listed and its inner.jar is found too.
  fs::create_directories(d / "empty.jar");
  const auto found = relative_names(find_files_in_dir(d.path(), "*.jar"), d.path());
  // Folders named like archives are listed (and searched like any folder).
  EXPECT_EQ(sorted(found), (std::vector<std::string>{".jar", "Mixed.Jar", "X.JAR", "empty.jar", "old.jar",
                                                     "old.jar/inner.jar", "模组.jar"}));
}

TEST(FindFiles, SymbolicLinksToFoldersAreNotEntered) {
#ifdef _WIN32
  // GTEST_SKIP returns from the test body, so the code after the #endif is still compiled on
  // Windows but not run.
  GTEST_SKIP() << "symbolic links need a privilege on Windows, and Wine cannot make links to folders";
#endif
  TempDir d;
  write_file(d / "outside/inside.jar", "x");
  write_file(d / "real.jar", "x");
  // The link targets lie beside root, not below it, so the search can reach them through the links
  // alone.
  fs::create_directories(d / "root");
  fs::create_directory_symlink(d / "outside", d / "root" / "link");
  fs::create_directory_symlink(d / "outside", d / "root" / "linked.jar");
  fs::create_symlink(d / "real.jar", d / "root" / "file.jar");
  const auto found = relative_names(find_files_in_dir(d / "root", "*.jar"), d / "root");
  // linked.jar is listed for its name, yet neither linked.jar/inside.jar nor link/inside.jar shows
  // up. A link to a file counts like a file.
  EXPECT_EQ(sorted(found), (std::vector<std::string>{"file.jar", "linked.jar"}));
}

TEST(FindFiles, MissingFolderWarnsAndGivesNothing) {
  TempDir d;
  write_file(d / "file.jar", "x");
  LogCapture logs;
  EXPECT_TRUE(find_files_in_dir(d / "missing", "*.jar").empty());
  // A plain file given as the folder is treated like a missing one: same warning, empty result, no
  // exception.
  EXPECT_TRUE(find_files_in_dir(d / "file.jar", "*.jar").empty());
  EXPECT_EQ(logs.texts(), (std::vector<std::string>{"WARNING 目录不存在: " + path_text(d / "missing"),
                                                    "WARNING 目录不存在: " + path_text(d / "file.jar")}));
}

TEST(FindFiles, UnlistableFolderIsPassedOverSilently) {
#ifdef _WIN32
  GTEST_SKIP() << "POSIX permissions";
#else
  // Root can read the folder whatever its mode, so hidden.jar would be found and the expectation
  // below would fail.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not apply to root";
#endif
  TempDir d;
  write_file(d / "locked/hidden.jar", "x");
  write_file(d / "a.jar", "x");
  // Comes after the files are written, since nothing can be created in the folder once its
  // permissions are gone.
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
  // The less obvious rows: "[abc" has no closing bracket, so the bracket stands for itself; "?"
  // takes the whole character 模, not one of its three UTF-8 bytes; the last pattern needs a "b"
  // that the name does not have.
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
  // The length is passed because a plain literal would stop at the NUL: 6 bytes of "second", 1 NUL
  // and 5 of "bytes" make 12.
  write_file_atomically(target, std::string("second\0bytes", 12));
  EXPECT_EQ(read_file(target), std::string("second\0bytes", 12));
  // Empty contents leave an empty file; they do not remove the target.
  write_file_atomically(target, "");
  EXPECT_EQ(read_file(target), "");
  // Counts directory entries of any kind: one is the target itself, so a forgotten temporary would
  // make it two.
  EXPECT_EQ(std::distance(fs::directory_iterator(d.path()), fs::directory_iterator()), 1);
}

TEST(WriteFileAtomically, FailuresThrowAndLeaveNoTemporaryFile) {
  TempDir d;
  EXPECT_THROW(write_file_atomically(d / "missing" / "x.json", "x"), std::system_error);
  // A folder that is not empty cannot be replaced by renaming a file over it, so the write fails
  // at its last step at the latest.
  fs::create_directories(d / "taken" / "inside");
  EXPECT_THROW(write_file_atomically(d / "taken", "x"), std::system_error);
  EXPECT_TRUE(fs::is_directory(d / "taken" / "inside"));
  // The one entry is "taken": the missing parent was not created and no temporary stayed.
  EXPECT_EQ(std::distance(fs::directory_iterator(d.path()), fs::directory_iterator()), 1);
}

namespace {

// Every file below the folder, as sorted relative names.
std::vector<std::string> files_below(const fs::path& dir) {
  std::vector<std::string> out;
  // Folders are walked but not listed, so one standing where a file was expected does not show in
  // the result. A link to a file is followed and counted.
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
    // Between write() and commit() a reader still sees the old text, and a new target does not
    // exist yet.
    EXPECT_EQ(read_file(d / "a.json"), "old a");
    EXPECT_FALSE(fs::exists(d / "b.json"));
    batch.commit();
    EXPECT_EQ(read_file(d / "a.json"), "new a");
    EXPECT_EQ(read_file(d / "b.json"), "new b");
  }
  EXPECT_EQ(files_below(d.path()), (std::vector<std::string>{"a.json", "b.json"}));

  // Not committed: nothing changes and no temporary stays.
  {
    // The block ends without commit(), so the batch's destructor has to discard what was staged
    // before the folder is listed below.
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

  // The same batch goes on after two refused writes. These take no place in it: first, second and
  // third get the indexes 0, 1 and 2.
  batch.write(d / "first.json", "1");
  batch.write(d / "second.json", "2");
  batch.write(d / "third.json", "3");
  // Made after write() accepted the target, so the obstacle can be met only in commit().
  fs::create_directories(d / "second.json");  // appears before the renames
  try {
    batch.commit();
    ADD_FAILURE() << "no error";
  } catch (const AtomicFileBatch::CommitError& e) {
    // Index 1 is second.json. Had the refused writes been counted, it would be 3.
    EXPECT_EQ(e.index, 1u);
  }
  // A failed commit does not undo the renames before it, so a caller must expect the files before
  // e.index to be new already.
  EXPECT_EQ(read_file(d / "first.json"), "1");
  // third.json was never put in place. The batch is still alive here, so commit() itself must have
  // removed the temporaries, not the destructor.
  EXPECT_EQ(files_below(d.path()), std::vector<std::string>{"first.json"});
}

#ifndef _WIN32
// A target already holding the bytes keeps its file (the same inode), others
// are replaced; a file reached by two writes ends with the last one's bytes
// even when the last write finds it holding the same bytes.
TEST(AtomicFileBatch, TargetsHoldingTheBytesAlreadyAreLeftAsTheyAre) {
  TempDir d;
  // lstat looks at the entry itself and does not follow a link. The check is an EXPECT because a
  // fatal ASSERT cannot be used in a lambda that returns a value.
  const auto inode = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_ino;
  };
  write_file(d / "same.json", "text");
  // Becomes "abce" below: equal length, last byte different, so comparing sizes alone would
  // wrongly keep the old file.
  write_file(d / "same_size.json", "abcd");
  write_file(d / "longer.json", "text");
  write_file(d / "linked.json", "C");
  // The relative target is resolved from the folder of the link, so it means d / "linked.json".
  fs::create_symlink("linked.json", d / "link.json");
  const auto same_inode = inode(d / "same.json");
  const auto same_size_inode = inode(d / "same_size.json");

  AtomicFileBatch batch;
  batch.write(d / "same.json", "text");
  batch.write(d / "same_size.json", "abce");
  batch.write(d / "longer.json", "text, longer");
  batch.write(d / "linked.json", "x");
  // On disk linked.json still holds "C", so this write looks needless. Dropping it would leave the
  // link in place, and after the commit it would read "x".
  batch.write(d / "link.json", "C");  // the file just written, through a link
  // Five writes, four staged: same.json is the one dropped.
  EXPECT_EQ(batch.size(), 4u);
  batch.commit();

  EXPECT_EQ(inode(d / "same.json"), same_inode);
  EXPECT_EQ(read_file(d / "same.json"), "text");
  // The replacement is written while the old file still exists, so the two cannot share an inode
  // number.
  EXPECT_NE(inode(d / "same_size.json"), same_size_inode);
  EXPECT_EQ(read_file(d / "same_size.json"), "abce");
  EXPECT_EQ(read_file(d / "longer.json"), "text, longer");
  EXPECT_EQ(read_file(d / "linked.json"), "x");
  // The rename replaces the link, not the file behind it, which is why linked.json keeps "x".
  EXPECT_FALSE(fs::is_symlink(d / "link.json"));
  EXPECT_EQ(read_file(d / "link.json"), "C");
  EXPECT_EQ(files_below(d.path()), (std::vector<std::string>{"link.json", "linked.json", "longer.json",
                                                             "same.json", "same_size.json"}));
}
#endif

// The system's own spelling of a path: UTF-16 on Windows, bytes elsewhere.
#ifdef _WIN32
#define NATIVE(s) L##s
#else
#define NATIVE(s) s
#endif

// Each text reaches the system as the name it spells (the folder is created
// and listed back through the system), and comes back as the same text.
TEST(PathText, TextsBecomeTheNamesTheySpell) {
  struct Case {
    const char* utf8;
    // value_type is wchar_t on Windows and char elsewhere, matching what NATIVE produces.
    const fs::path::value_type* native;
  };
  const Case cases[] = {
      {"mods", NATIVE("mods")},
      {"张三的模组", NATIVE("张三的模组")},
      {"emoji 😀 pack", NATIVE("emoji 😀 pack")},  // a surrogate pair in UTF-16
      {"  spaces inside and before", NATIVE("  spaces inside and before")},
      {"Ünïcödé-ñ", NATIVE("Ünïcödé-ñ")},
  };
  TempDir d;
  for (const Case& c : cases) {
    const fs::path p = path_from_text(c.utf8);
    EXPECT_EQ(p.native(), c.native) << c.utf8;
    EXPECT_EQ(path_text(p), c.utf8);
    fs::create_directory(d.path() / p);
  }
  std::vector<std::string> listed;
  for (const auto& e : fs::directory_iterator(d.path())) listed.push_back(path_text(e.path().filename()));
  std::vector<std::string> expected;
  for (const Case& c : cases) expected.push_back(c.utf8);
  // Directory order is up to the system, so both sides are sorted before comparing.
  EXPECT_EQ(sorted(listed), sorted(expected));
}

TEST(PathText, SeparatorsAreThoseOfThePlatform) {
#ifdef _WIN32
  EXPECT_EQ(path_text(path_from_text("C:/Users/张三/mods")), "C:\\Users\\张三\\mods");
  EXPECT_EQ(path_from_text("C:/Users/张三/mods").filename().native(), L"mods");
#else
  EXPECT_EQ(path_text(path_from_text("/home/张三/mods")), "/home/张三/mods");
  EXPECT_EQ(path_from_text("/home/张三/mods").filename().native(), "mods");
#endif
  // Empty text is accepted as an empty path and is not reported as an error.
  EXPECT_EQ(path_text(path_from_text("")), "");
}

// A text that names no file is refused, never turned into some other name.
TEST(PathText, TextThatIsNotUtf8IsRefused) {
  // An array of std::string, since a const char* would lose everything after the NUL in the last
  // case: 3 + 1 + 6 gives its length of 10.
  const std::string cases[] = {
      "bad\xff",                       // a byte UTF-8 never uses
      "lone \xed\xa0\x80 surrogate",   // a \ud800 escape of a config.json, as the JSON reader holds it
      "overlong \xc0\xaf",             // "/" in an overlong form
      "cut \xe5\xbc",                  // a character cut short
      std::string("nul\0inside", 10),  // would end the name early
  };
  for (const std::string& c : cases) EXPECT_THROW(path_from_text(c), PathTextError) << c;
  try {
    path_from_setting("mods_dir", "C:/mods/\xed\xa0\x80");
    ADD_FAILURE() << "no error";
  } catch (const PathTextError& e) {
    // The message names the setting first, so the user can tell which entry of the configuration
    // to correct.
    EXPECT_EQ(std::string(e.what()), "设置 mods_dir 中的路径无法使用: 路径不是有效的 UTF-8 文本");
  }
}

// Paths far beyond Windows' classic 260 characters: folders, files, the
// search and the crash-safe writes all work, and texts show no prefix.
TEST(PathText, LongPathsWork) {
  TempDir d;
  std::string text = path_text(d.path());
  const std::string segment = "a folder with a long name, 模组整合包的汉化资源 0123456789";
  for (int i = 0; i < 6; ++i) text += "/" + segment + std::to_string(i);
  const fs::path dir = path_from_text(text);
  // Counts UTF-8 bytes: each level adds 70, so six add 420. In UTF-16 units a level is 50, and the
  // 300 of all six already exceed 260.
  ASSERT_GT(text.size(), 400u);
  fs::create_directories(dir);
  write_file_atomically(dir / "mod.jar", "jar bytes");
  AtomicFileBatch batch;
  batch.write(dir / "zh_cn.json", "{}");
  batch.commit();
  EXPECT_EQ(read_whole_file(dir / "mod.jar"), "jar bytes");
  EXPECT_EQ(read_whole_file(path_from_text(text + "/zh_cn.json")), "{}");
#ifdef _WIN32
  // path_text gives backslashes on Windows, so the expected text has to use them too. This comes
  // after the read above, which tries the "/" spelling.
  std::replace(text.begin(), text.end(), '/', '\\');
  const std::string jar = text + "\\mod.jar";
#else
  const std::string jar = text + "/mod.jar";
#endif
  // Found from a short folder above and from the long folder itself.
  for (const fs::path& from : {d.path(), dir}) {
    const auto found = find_files_in_dir(from, "*.jar");
    ASSERT_EQ(found.size(), 1u) << path_text(from);
    EXPECT_EQ(path_text(found[0]), jar);
    EXPECT_EQ(read_whole_file(found[0]), "jar bytes");
  }
}

TEST(WindowsNames, ReservedNamesAndTrailingDotsOrSpacesAreRefused) {
  // A device name is refused in any case and with any extension; "CON.tar.gz" counts up to its
  // first dot, and in "NUL .x" the space before the dot does not help.
  const char* refused[] = {"CON",      "con",     "Nul",    "PRN",   "aux",       "COM1",   "com9", "LPT1",
                           "lpt9",     "nul.txt", "CON.tar.gz", "com1.json", "NUL .x", "name.",  "name ",
                           "...",      "a<b",     "a>b",    "a:b",   "a\"b",      "a/b",    "a\\b", "a|b",
                           "a?b",      "a*b",     "tab\there", ""};
  for (const char* name : refused) EXPECT_TRUE(windows_name_problem(name).has_value()) << name;
  // Near misses: the port number must be a single digit from 1 to 9, so com0 and com10 pass, and a
  // device name that is merely part of a longer word is fine.
  const char* fine[] = {"minecraft", "console", "con_mod", "connector", "nul1", "com0", "com10", "lpt",
                        "auxiliary", "模组",    ".hidden", "a b",       "a.b",  "prn-x", "CON_"};
  for (const char* name : fine) EXPECT_EQ(windows_name_problem(name), std::nullopt) << name;
  EXPECT_EQ(windows_name_problem("com3.zip"), "是 Windows 的保留设备名 COM3");
  EXPECT_EQ(windows_name_problem("lang."), "以点或空格结尾");
}

TEST(RandomAccessFile, ReadsAtAnyOffsetAndTellsFilesFromFolders) {
  TempDir d;
  write_file(d / "模组.bin", "0123456789");
  const RandomAccessFile file(d / "模组.bin");
  EXPECT_TRUE(file.is_regular());
  EXPECT_FALSE(file.is_directory());
  EXPECT_EQ(file.size(), 10u);
  char buffer[4] = {};
  // read_at returns 0 or an errno value. Offset 6 plus 4 bytes ends exactly at the size of 10,
  // which is still allowed.
  EXPECT_EQ(file.read_at(6, 4, buffer), 0);
  EXPECT_EQ(std::string(buffer, 4), "6789");
  // Goes back to a lower offset: the result depends on the offset given, not on the read before.
  EXPECT_EQ(file.read_at(2, 2, buffer), 0);
  EXPECT_EQ(std::string(buffer, 2), "23");
  // 8 + 4 = 12 exceeds 10. Two bytes would be available, but a short read counts as an error.
  EXPECT_EQ(file.read_at(8, 4, buffer), EIO);  // past the end
  EXPECT_TRUE(RandomAccessFile(d.path()).is_directory());
  try {
    RandomAccessFile missing(d / "missing.bin");
    ADD_FAILURE() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
  }
}

// On every system: a target already holding the bytes is the same file
// afterwards (nothing written, renamed or flushed), another one is a new file.
TEST(AtomicFileBatch, AFileHoldingTheBytesStaysTheSameFile) {
  TempDir d;
  write_file(d / "same.json", "text");
  write_file(d / "changed.json", "abcd");
  // The RandomAccessFile is a temporary that ends with the statement, so it is gone before the
  // batch replaces anything.
  const auto same = RandomAccessFile(d / "same.json").identity();
  const auto changed = RandomAccessFile(d / "changed.json").identity();
  AtomicFileBatch batch;
  batch.write(d / "same.json", "text");
  batch.write(d / "changed.json", "abce");
  // Just changed.json is staged; its length is unchanged, so the contents must have been compared.
  EXPECT_EQ(batch.size(), 1u);
  batch.commit();
  EXPECT_EQ(RandomAccessFile(d / "same.json").identity(), same);
  EXPECT_NE(RandomAccessFile(d / "changed.json").identity(), changed);
  EXPECT_EQ(read_file(d / "changed.json"), "abce");
}
