/*
 * Checks which files of community translation packs end up in the output. One test feeds single
 * paths to language_mark, which tells Chinese, English and other files apart. The fixture tests
 * write a mod jar and packs as real zip files into a temporary folder, then call run(), which
 * sends them through the aggregator. The results are copied into the fixture, so the assertions
 * have to come after run().
 */
#include "core/content/community_files/community_files_source.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/content/books/books_source.h"
#include "core/reading/data_aggregator.h"
#include "log_capture.h"
#include "test_support.h"
#include "utils/file_utils.h"
#include "zip_builder.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::TempDir;
using testing::ZipBuilder;

TEST(LanguageMark, ChineseFilesNameTheirEnglishCounterpart) {
  using K = LanguageMark::Kind;
  const struct {
    const char* path;
    K kind;
    const char* english;
  } cases[] = {
      {"assets/tconstruct/book/zh_cn/intro.json", K::chinese, "assets/tconstruct/book/en_us/intro.json"},
      {"assets/ie/manual/zh_CN/a.txt", K::chinese, "assets/ie/manual/en_US/a.txt"},
      {"assets/oc/doc/zh_cn.md", K::chinese, "assets/oc/doc/en_us.md"},
      {"assets/ae2/guide/_zh_cn/items/a.md", K::chinese, "assets/ae2/guide/items/a.md"},
      {"assets/tconstruct/book/en_us/intro.json", K::english, ""},
      {"assets/oc/doc/en_US.md", K::english, ""},
      {"assets/mod/textures/gui/title.png", K::none, ""},
      {"assets/mod/book/zh_cn_extra/a.json", K::none, ""},  // not the language's own name
      {"assets/mod/book/zh_cn", K::none, ""},               // a file named like the folder
  };
  // A language name counts only as a whole folder name or a whole file stem, so zh_cn_extra does
  // not match. The counterpart keeps the letter case, zh_CN giving en_US, while a _zh_cn folder is
  // dropped altogether. For paths that are not Chinese, english_path stays empty.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const LanguageMark m = language_mark(c.path);
    EXPECT_EQ(m.kind, c.kind);
    EXPECT_EQ(m.english_path, c.english);
  }
}

// Stage 1 with the books and the community files, as a run has them.
class CommunityFilesTest : public ::testing::Test {
 protected:
  CommunityFilesTest() { fs::create_directories(mods); }

  // Packs are given top first. The aggregator is local but works on the fixture's own sources, so
  // pack_files() and coverage() can still be asked after it is gone.
  void run(std::vector<fs::path> packs) {
    DataAggregator aggregator(mods, std::move(packs));
    aggregator.content_sources = {&books, &source};
    unreadable = aggregator.run().unreadable_files;
    files = source.pack_files();
  }
  // Matches the whole path and gives null when no such file was carried. The pointer leads into
  // files, so another run() would invalidate it.
  const PackFile* file(std::string_view path) const {
    for (const PackFile& f : files)
      if (f.path == path) return &f;
    return nullptr;
  }

  // Has to stay above mods, whose initializer uses it: members are initialized in the order they
  // are declared.
  TempDir dir;
  fs::path mods = dir / "mods";
  BooksSource books;
  CommunityFilesSource source;
  std::vector<PackFile> files;
  std::vector<UnreadableFile> unreadable;
  LogCapture logs;
};

// Files of present namespaces are carried, the top pack first; one whose
// pack's English no longer matches the mod's is left out (and the next pack
// down may still give a fitting one); the mod's own Chinese, other
// namespaces, language files and English files never are.
TEST_F(CommunityFilesTest, CarriesFittingFilesOfPresentNamespacesTopPackFirst) {
  ZipBuilder()
      .add("assets/tconstruct/lang/en_us.json", R"({"item.tconstruct.hammer": "Hammer"})")
      .add("assets/tconstruct/book/en_us/intro.json", "{\"title\": \"Intro\"}\n")
      .add("assets/tconstruct/book/en_us/smeltery.json", R"({"title": "Smeltery v2"})")
      .add("assets/tconstruct/book/en_us/own.json", R"({"title": "Own"})")
      .add("assets/tconstruct/book/zh_cn/own.json", R"({"title": "自带"})")
      .write(mods / "tconstruct.jar");
  ZipBuilder()
      // The same English with Windows line ends: it still fits.
      .add("assets/tconstruct/book/en_us/intro.json", "{\"title\": \"Intro\"}\r\n")
      .add("assets/tconstruct/book/zh_cn/intro.json", R"({"title": "介绍（上）"})")
      .add("assets/tconstruct/book/en_us/smeltery.json", R"({"title": "Smeltery v1"})")
      .add("assets/tconstruct/book/zh_cn/smeltery.json", R"({"title": "冶炼炉（旧）"})")
      .add("assets/tconstruct/textures/gui/book_cover.png", "top png")
      // Markdown below a language folder is carried; a guide's own pages
      // (and a Patchouli book's files) are the books source's.
      .add("assets/tconstruct/doc/zh_cn/index.md", "# 索引")
      .add("assets/tconstruct/doc/index.md", "# Index (old)")
      .add("assets/tconstruct/patchouli_books/x/zh_cn/entries/a.json", "{}")
      .write(dir / "top.zip");
  // The pack below: its smeltery page fills the place left by the top pack's stale one, but its
  // intro and book cover lose to the top pack. Its own.json yields to the Chinese page already in
  // the mod jar.
  ZipBuilder()
      .add("assets/tconstruct/book/zh_cn/intro.json", R"({"title": "介绍（下）"})")
      .add("assets/tconstruct/book/zh_cn/smeltery.json", R"({"title": "冶炼炉"})")  // no English: fits
      .add("assets/tconstruct/book/zh_cn/own.json", R"({"title": "社区"})")
      .add("assets/tconstruct/textures/gui/book_cover.png", "bottom png")
      .add("assets/tconstruct/lang/zh_cn.lang", "item.tconstruct.hammer.name=锤")
      .add("assets/absent/book/zh_cn/a.json", "{}")
      .add("pack.png", "icon")
      .write(dir / "bottom.zip");
  run({dir / "top.zip", dir / "bottom.zip"});

  std::vector<std::string> paths;
  for (const PackFile& f : files) paths.push_back(f.path);
  // The order is compared too: files come sorted by path, not grouped by pack, so smeltery from
  // the bottom pack stands before the top pack's doc page.
  EXPECT_EQ(paths, (std::vector<std::string>{"assets/tconstruct/book/zh_cn/intro.json",
                                             "assets/tconstruct/book/zh_cn/smeltery.json",
                                             "assets/tconstruct/doc/zh_cn/index.md",
                                             "assets/tconstruct/textures/gui/book_cover.png"}));
  EXPECT_EQ(file("assets/tconstruct/book/zh_cn/intro.json")->bytes, R"({"title": "介绍（上）"})");
  EXPECT_EQ(file("assets/tconstruct/book/zh_cn/smeltery.json")->bytes, R"({"title": "冶炼炉"})");
  EXPECT_EQ(file("assets/tconstruct/textures/gui/book_cover.png")->bytes, "top png");

  const ContentCoverage c = source.coverage();
  ASSERT_EQ(c.rows.size(), 1u);
  EXPECT_EQ(c.rows[0].ns, "tconstruct");
  // Four files carried and one left out as stale. The smeltery path counts in both, carried from
  // the bottom pack and stale in the top one.
  EXPECT_EQ(c.rows[0].values, (std::vector<std::size_t>{4, 1}));
  ASSERT_EQ(c.rows[0].stale_files.size(), 1u);
  EXPECT_EQ(c.rows[0].stale_files[0].path, "assets/tconstruct/book/zh_cn/smeltery.json");
  EXPECT_EQ(c.rows[0].stale_files[0].pack, path_text(dir / "top.zip"));
  EXPECT_EQ(c.summary_line, "社区汉化包中的其他文件: 写入资源包 4 个, 英文已改变未采用 1 个");
  EXPECT_TRUE(unreadable.empty());
}

// The four ".." steps climb out of zh_cn, book, mymod and assets, so the entry would land outside
// the assets tree. Such an entry costs only itself: ok.json from the same pack is still carried.
TEST_F(CommunityFilesTest, UnsafeAndUnreadableFilesAreSkippedAndListed) {
  // A language file alone is enough to make the namespace present.
  ZipBuilder().add("assets/mymod/lang/en_us.json", R"({"k": "v"})").write(mods / "mymod.jar");
  ZipBuilder()
      .add("assets/mymod/book/zh_cn/../../../../evil.json", "{}")
      .add("assets/mymod/book/zh_cn/ok.json", "{}")
      .write(dir / "pack.zip");
  run({dir / "pack.zip"});
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].path, "assets/mymod/book/zh_cn/ok.json");
  ASSERT_EQ(unreadable.size(), 1u);
  EXPECT_EQ(unreadable[0].source, "community");
  EXPECT_NE(unreadable[0].file.find("evil.json"), std::string::npos);
  // Counts warnings over the whole run, so the skipped entry has to be reported exactly once and
  // nothing else may warn.
  EXPECT_EQ(logs.messages("WARNING").size(), 1u);
}

}  // namespace
}  // namespace varnel
