// Guide books in stage 1: which entries are book files, and what
// DataAggregator collects of them from mod jars and community packs.
#include "core/content/books/books.h"
#include "core/content/books/books_source.h"
#include "core/content/registry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/reading/data_aggregator.h"
#include "core/format_codes.h"
#include "core/content/guideme/guideme.h"
#include "core/content/patchouli/patchouli.h"
#include "log_capture.h"
#include "test_support.h"
#include "utils/file_utils.h"
#include "zip_builder.h"

namespace fs = std::filesystem;
using namespace varnel;
using varnel::testing::LogCapture;
using varnel::testing::TempDir;
using varnel::testing::ZipBuilder;
using varnel::testing::ZipEntry;
using varnel::testing::ZipFault;
namespace pt = varnel::patchouli;
namespace gm = varnel::guideme;

namespace {

// Keeps the map's own iteration order, so a comparison with its result checks the order of the
// keys as well as the set of them.
template <class Map>
std::vector<std::string> keys_of(const Map& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m) out.emplace_back(k);
  return out;
}

// Reduces each candidate's pack path to its file name, so expected values need not contain the
// temporary folder.
std::vector<std::string> packs_of(const std::vector<CommunityBookFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(path_text(path_from_text(f.pack).filename()));
  return out;
}

// Ends in a slash so that tests append a language folder and a path. The tests put this book's
// book.json under data/ instead, which means the one book is put together from two roots.
const std::string kBook = "assets/mymod/patchouli_books/guide/";

// Its icon, mymod:wand, is the member that kCategoryZhStale disagrees with.
constexpr std::string_view kCategory =
    R"({"name": "Basics", "description": "Where to $(thing)start$().", "icon": "mymod:wand", "sortnum": 0})";
constexpr std::string_view kStart = R"({
  "name": "First Steps",
  "category": "mymod:basics",
  "icon": "minecraft:book",
  "pages": [
    {"type": "patchouli:text", "text": "Welcome. Hold the $(item)wand$() and $(l:basics/tools)read on$(/l)."},
    {"type": "patchouli:crafting", "recipe": "mymod:wand", "text": "Craft it."}
  ]
})";
constexpr std::string_view kTools = R"({
  "name": "Tools",
  "category": "mymod:basics",
  "icon": "mymod:wand",
  "pages": [
    {"type": "patchouli:spotlight", "item": "mymod:wand", "text": "The wand."}
  ]
})";
// Differs from kTools in the name and the page text alone. Category, icon, page type and item are
// the same, so it is expected to count as a fitting translation.
constexpr std::string_view kToolsZh = R"({
  "name": "工具",
  "category": "mymod:basics",
  "icon": "mymod:wand",
  "pages": [
    {"type": "patchouli:spotlight", "item": "mymod:wand", "text": "法杖。"}
  ]
})";
// Made for an older book: the category's icon has changed since.
constexpr std::string_view kCategoryZhStale =
    R"({"name": "基础", "description": "从$(thing)这里$()开始。", "icon": "mymod:old_wand", "sortnum": 0})";

const std::string kPage =
    "---\nnavigation:\n  parent: index.md\n  title: Charger\n  icon: charger\n---\n\n# Charger\n\n"
    "The <ItemLink id=\"charger\"/> charges [tools](tools.md).\n";
// Title, heading and prose are translated; the parent, the icon, the ItemLink id and the link
// target tools.md stay as in kPage. The spacing around the tag differs, which must not make the
// page stale.
const std::string kPageZh =
    "---\nnavigation:\n  parent: index.md\n  title: 充能器\n  icon: charger\n---\n\n# 充能器\n\n"
    "<ItemLink id=\"charger\"/>为[工具](tools.md)充能。\n";

// Gives each test its own folder, log capture and source. run() hands the aggregator a pointer to
// the source; the aggregator is gone when run() returns, but the source lives as long as the test,
// so its collection can be examined afterwards.
class BooksTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(mods); }

  // Stage 1 with the books source (with `books`) or with no content source.
  AggregationResult run(std::vector<fs::path> packs = {}, bool books = true) {
    // The packs keep the order given, which is their priority: the first one is the top of the
    // list.
    DataAggregator aggregator(mods, std::move(packs), ScanOptions::from(default_settings()));
    if (books) aggregator.content_sources = {&source};
    return aggregator.run();
  }
  // The WARNING lines, in order.
  std::vector<std::string> warnings() const { return logs.messages("WARNING"); }

  // Must stay above mods, whose initializer uses it: members are initialized in the order of
  // declaration.
  TempDir dir;
  fs::path mods = dir / "mods";
  LogCapture logs;
  BooksSource source;
};

}  // namespace

// ----------------------------------------------------------- entry names ----

TEST(BookEntries, WhichEntriesAreBookFiles) {
  // One entry name and what classify_book_entry should make of it. The defaults (assets root, not
  // Chinese, not unsafe) let a row leave out its trailing fields.
  struct Case {
    std::string name;
    BookEntryType type;
    pt::Root root = pt::Root::kAssets;
    std::string ns, book, path;
    bool chinese = false;
    std::optional<std::string> unsafe = std::nullopt;
  };
  using T = BookEntryType;
  // The language folder decides the Chinese flag and is not part of the path. A doubled slash and
  // a "." segment are dropped before matching. For pages under guides/, the book part spans three
  // segments, as in guides/m/manual. A refused name has an empty book, and its path is the rest of
  // the name, after patchouli_books/ for Patchouli and after the namespace for GuideME.
  const std::vector<Case> cases = {
      {"data/m/patchouli_books/guide/book.json", T::kPatchouliBookJson, pt::Root::kData, "m", "guide", "book.json"},
      {"assets/m/patchouli_books/guide/book.json", T::kPatchouliBookJson, pt::Root::kAssets, "m", "guide", "book.json"},
      {"assets/m/patchouli_books/guide/en_us/entries/a/b.json", T::kPatchouliFile, pt::Root::kAssets, "m", "guide",
       "entries/a/b.json"},
      {"assets/m/patchouli_books/guide/zh_cn/categories/c.json", T::kPatchouliFile, pt::Root::kAssets, "m", "guide",
       "categories/c.json", true},
      {"data/m/patchouli_books/guide/en_us/entries/x.json", T::kPatchouliFile, pt::Root::kData, "m", "guide",
       "entries/x.json"},
      {"assets//m/./patchouli_books/guide/en_us/entries/x.json", T::kPatchouliFile, pt::Root::kAssets, "m", "guide",
       "entries/x.json"},
      // GuideME pages.
      {"assets/ae2/ae2guide/index.md", T::kGuidePage, pt::Root::kAssets, "ae2", "ae2guide", "index.md"},
      {"assets/ae2/ae2guide/items/charger.md", T::kGuidePage, pt::Root::kAssets, "ae2", "ae2guide",
       "items/charger.md"},
      {"assets/ae2/ae2guide/_zh_cn/items/charger.md", T::kGuidePage, pt::Root::kAssets, "ae2", "ae2guide",
       "items/charger.md", true},
      {"assets/ext/ae2guide/ext_page.md", T::kGuidePage, pt::Root::kAssets, "ext", "ae2guide", "ext_page.md"},
      {"assets/m/guides/m/manual/start.md", T::kGuidePage, pt::Root::kAssets, "m", "guides/m/manual", "start.md"},
      {"assets/m/guides/m/manual/_zh_cn/start.md", T::kGuidePage, pt::Root::kAssets, "m", "guides/m/manual",
       "start.md", true},
      // Names that would escape the pack's folder are refused.
      {"assets/m/patchouli_books/guide/en_us/entries/../../../../../../evil.json", T::kPatchouliFile,
       pt::Root::kAssets, "m", "", "guide/en_us/entries/../../../../../../evil.json", false, "含有 .."},
      {"/assets/m/patchouli_books/guide/en_us/entries/x.json", T::kPatchouliFile, pt::Root::kAssets, "m", "",
       "guide/en_us/entries/x.json", false, "是绝对路径"},
      {"C:/assets/ae2/ae2guide/x.md", T::kGuidePage, pt::Root::kAssets, "ae2", "", "ae2guide/x.md", false,
       "含有盘符"},
      {"assets/ae2/ae2guide/c:x.md", T::kGuidePage, pt::Root::kAssets, "ae2", "", "ae2guide/c:x.md", false,
       "含有冒号"},
  };
  // Not read: templates, other languages, other folders, other names.
  for (const char* name : {"assets/m/patchouli_books/guide/en_us/templates/t.json",
                           "assets/m/patchouli_books/guide/ru_ru/entries/x.json",
                           "assets/m/patchouli_books/guide/en_us/x.json",
                           "assets/m/patchouli_books/guide/other.json",
                           "assets/m/patchouli_books/guide/en_us/entries/x.JSON",
                           "Assets/m/patchouli_books/guide/en_us/entries/x.json",
                           "assets/m/models/patchouli_books/x.json",
                           "assets/m/lang/en_us.json",
                           "com/example/patchouli_books/a.json",
                           "assets/ae2/ae2guide/_ru_ru/index.md",
                           "assets/ae2/ae2guide/_zh_cn",
                           "assets/ae2/readme.md",
                           "assets/ae2/lang/notes.md",
                           "assets/ae2/textures/notes.md",
                           "assets/ae2/models/notes.md",
                           "assets/ae2/patchouli_books/notes.md",
                           "data/ae2/guide/index.md",
                           "README.md"})
    EXPECT_FALSE(classify_book_entry(name).has_value()) << name;
  // A refused name is still classified, with its reason set, rather than returned as nullopt. That
  // is how the collector can name the reason in a warning, while a name that is no book file
  // passes in silence.
  for (const Case& c : cases) {
    const std::optional<BookEntryName> got = classify_book_entry(c.name);
    // ASSERT rather than EXPECT, because the lines below dereference the result; a failure here
    // ends the test and leaves the later rows unchecked.
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(got->type, c.type) << c.name;
    EXPECT_EQ(got->root, c.root) << c.name;
    EXPECT_EQ(got->ns, c.ns) << c.name;
    EXPECT_EQ(got->book, c.book) << c.name;
    EXPECT_EQ(got->path, c.path) << c.name;
    EXPECT_EQ(got->chinese, c.chinese) << c.name;
    EXPECT_EQ(got->unsafe, c.unsafe) << c.name;
  }
}

// Target paths lie under assets/ in both systems, but Patchouli's language folder is zh_cn and
// GuideME's is _zh_cn. A format check returns nullopt when the markup agrees and a description of
// the difference otherwise.
TEST(BookEntries, TargetPathsAndFormatCheckByKind) {
  PatchouliBook book;
  book.ns = "mymod";
  book.id = "guide";
  EXPECT_EQ(patchouli_target_path(book, "entries/a.json"), "assets/mymod/patchouli_books/guide/zh_cn/entries/a.json");
  GuideMeGuide guide;
  guide.ns = "ae2";
  guide.folder = "ae2guide";
  EXPECT_EQ(guide_target_path(guide, "items/charger.md"), "assets/ae2/ae2guide/_zh_cn/items/charger.md");

  EXPECT_EQ(patchouli::format_difference("$(item)A$()", "$(item)甲$()"), std::nullopt);
  // The translation lost both $(item) and $().
  EXPECT_TRUE(patchouli::format_difference("$(item)A$()", "甲").has_value());
  // The space before "/>" and the one between tag and link do not count, and the link's text may
  // change; its target b.md may not.
  EXPECT_EQ(guideme::format_difference("<ItemLink id=\"a\"/> [b](b.md)", "<ItemLink id=\"a\" />[乙](b.md)"),
            std::nullopt);
  // Losing the whole link is a difference even though the word itself was translated.
  EXPECT_TRUE(guideme::format_difference("[b](b.md)", "乙").has_value());
  // Without markup on either side there is nothing to compare, so any wording passes.
  EXPECT_EQ(guideme::format_difference("Charger", "充能器"), std::nullopt);
}

// ------------------------------------------------------------- collection ----

TEST_F(BooksTest, CollectsBooksGuidesAndTheirCommunityFiles) {
  // Each jar below lies one folder deeper than the one before, which fixes the order in which the
  // scan meets them. The templates file and the ru_ru file are there to be ignored: neither may
  // show up in the book's lists.
  ZipBuilder()
      .add("META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n")
      .add("assets/mymod/lang/en_us.json", R"({"item.mymod.wand": "Wand"})")
      .add("data/mymod/patchouli_books/guide/book.json",
           R"({"name": "Guide", "landing_text": "Hi", "use_resource_pack": true})")
      .add(kBook + "en_us/categories/basics.json", std::string(kCategory))
      .add(kBook + "en_us/entries/basics/start.json", std::string(kStart))
      .add(kBook + "en_us/entries/basics/tools.json", std::string(kTools))
      .add(kBook + "en_us/templates/custom.json", R"({"components": []})")
      .add(kBook + "ru_ru/entries/basics/start.json", R"({"name": "Первые шаги"})")
      // The mod's own Chinese file for one entry.
      .add(kBook + "zh_cn/entries/basics/start.json", R"({"name": "第一步"})")
      .write(mods / "mymod.jar");
  // A book of language keys.
  ZipBuilder()
      .add("data/keyed/patchouli_books/manual/book.json", R"({"name": "keyed.manual", "i18n": true})")
      .add("assets/keyed/patchouli_books/manual/en_us/entries/a.json", R"({"name": "keyed.entry.a"})")
      .write(mods / "d1" / "keyed.jar");
  // A 1.16-style book whose contents live under data/: a pack cannot replace them.
  ZipBuilder()
      .add("data/oldmod/patchouli_books/lexicon/book.json", R"({"name": "Lexicon"})")
      .add("data/oldmod/patchouli_books/lexicon/en_us/categories/c.json", R"({"name": "C"})")
      .add("data/oldmod/patchouli_books/lexicon/en_us/entries/e.json", R"({"name": "E"})")
      .add("data/oldmod/patchouli_books/lexicon/zh_cn/entries/e.json", R"({"name": "乙"})")
      .write(mods / "d1" / "d2" / "oldmod.jar");
  // A GuideME guide with the mod's own translation of one page.
  ZipBuilder()
      .add("assets/ae2/ae2guide/index.md", "---\nnavigation:\n  title: Index\n---\n# Index\n")
      .add("assets/ae2/ae2guide/items/charger.md", kPage)
      .add("assets/ae2/ae2guide/_zh_cn/index.md", "---\nnavigation:\n  title: 索引\n---\n# 索引\n")
      .add("assets/ae2/ae2guide/_ru_ru/index.md", "---\nnavigation:\n  title: Индекс\n---\n")
      .add("assets/ae2/ae2guide/assets/diagram.png", "\x89PNG")
      .add("assets/ae2/textures/readme.md", "not a page")
      .write(mods / "d1" / "d2" / "d3" / "ae2.jar");

  // Two community packs: the top one (first in the list) and the one below.
  ZipBuilder()
      .add("assets/mymod/lang/zh_cn.json", R"({"item.mymod.wand": "法杖"})")
      .add(kBook + "zh_cn/entries/basics/tools.json", std::string(kToolsZh))
      .add("assets/ae2/ae2guide/_zh_cn/items/charger.md", kPageZh)
      .write(dir / "top.zip");
  // Three of these five files should be kept: the category, the older tools entry and the keyed
  // entry. The last two checks on this pack, its candidates and its log line, both depend on that
  // number.
  ZipBuilder()
      .add(kBook + "zh_cn/categories/basics.json", std::string(kCategoryZhStale))
      .add(kBook + "zh_cn/entries/basics/tools.json", R"({"name": "旧工具"})")
      .add(kBook + "zh_cn/entries/basics/removed.json", R"({"name": "已删除"})")   // no English file
      .add("assets/keyed/patchouli_books/manual/zh_cn/entries/a.json", R"({"name": "甲"})")  // i18n book
      .add("assets/other/patchouli_books/x/zh_cn/entries/a.json", R"({"name": "甲"})")       // no such book
      .write(dir / "bottom.zip");

  // top.zip comes first and so outranks bottom.zip for tools.json, the one path both of them hold.
  const AggregationResult r = run({dir / "top.zip", dir / "bottom.zip"});
  const BookCollection& books = source.collection();
  // Books come in the order their jars are met, not by name: mymod.jar, then d1/keyed.jar, then
  // d1/d2/oldmod.jar. Sorted keys would put keyed:manual first.
  EXPECT_EQ(keys_of(books.patchouli), (std::vector<std::string>{"mymod:guide", "keyed:manual", "oldmod:lexicon"}));
  EXPECT_EQ(keys_of(books.guides), (std::vector<std::string>{"ae2:ae2guide"}));

  const PatchouliBook& guide = books.patchouli.at("mymod:guide");
  EXPECT_TRUE(guide.has_book_json);
  // The root of book.json is kept apart from that of the contents, which came from assets/ here.
  EXPECT_EQ(guide.book_json_root, pt::Root::kData);
  // book.json sets use_resource_pack and says nothing of i18n, so one flag is true and the other
  // keeps its default.
  EXPECT_EQ(guide.flags, (pt::BookFlags{false, true}));
  EXPECT_EQ(guide.archives, (std::vector<std::string>{"mymod.jar"}));
  EXPECT_EQ(keys_of(guide.english), (std::vector<std::string>{"categories/basics.json", "entries/basics/start.json",
                                                              "entries/basics/tools.json"}));
  // The bytes are kept exactly as they were in the jar, with no reformatting.
  EXPECT_EQ(guide.english.at("entries/basics/start.json").bytes, kStart);
  EXPECT_EQ(keys_of(guide.mod_chinese), (std::vector<std::string>{"entries/basics/start.json"}));
  // For the mod's own Chinese, the collection records that the file exists but does not keep its
  // text.
  EXPECT_TRUE(guide.mod_chinese.at("entries/basics/start.json").bytes.empty());
  // book.json under data/ does not count as an English content file there.
  EXPECT_TRUE(guide.data_english.empty());
  EXPECT_TRUE(guide.translatable());

  // Candidates per English file, top of the list first; files for paths or
  // books the mods lack are dropped.
  EXPECT_EQ(keys_of(guide.community), (std::vector<std::string>{"categories/basics.json", "entries/basics/tools.json"}));
  const auto& tools = guide.community.at("entries/basics/tools.json");
  // Both candidates are kept, not just the winner, so that a later step can fall back to the lower
  // pack when the upper one's file does not fit.
  EXPECT_EQ(packs_of(tools), (std::vector<std::string>{"top.zip", "bottom.zip"}));
  EXPECT_EQ(tools[0].pack, path_text(dir / "top.zip"));
  // The first that fits its English file is the one to use: the top pack's.
  const pt::FileKind entry = pt::FileKind::kEntry;
  // Staleness is judged on parsed JSON, so both sides go through parse_file before they are
  // compared.
  const json::Value tools_en = pt::parse_file(guide.english.at("entries/basics/tools.json").bytes).value;
  EXPECT_EQ(pt::stale_reason(tools_en, pt::parse_file(tools[0].bytes).value, entry), std::nullopt);
  // The lower pack's file holds nothing but a name; category, icon and pages are missing, so it
  // cannot stand in for the English entry.
  EXPECT_TRUE(pt::stale_reason(tools_en, pt::parse_file(tools[1].bytes).value, entry).has_value());
  // The bottom pack's category was made for an older book: stale.
  const auto& basics = guide.community.at("categories/basics.json");
  // Guards the access to basics[0] below.
  ASSERT_EQ(basics.size(), 1u);
  // Name and description differ as well, but those are the translated members and are not
  // reported. The reason names icon: mymod:wand in English against mymod:old_wand in the pack.
  EXPECT_EQ(pt::stale_reason(pt::parse_file(kCategory).value, pt::parse_file(basics[0].bytes).value,
                             pt::FileKind::kCategory),
            "成员 icon 的值不同");

  const PatchouliBook& keyed = books.patchouli.at("keyed:manual");
  EXPECT_TRUE(keyed.flags.i18n);
  // Patchouli reads a zh_cn file of an "i18n" book too (its literal texts are
  // shown as they are), so the book and its community files count.
  EXPECT_TRUE(keyed.translatable());
  // The namespace keyed has no language file in these jars, yet the pack's book file is accepted,
  // since the English file it belongs to exists.
  EXPECT_EQ(keys_of(keyed.community), (std::vector<std::string>{"entries/a.json"}));

  const PatchouliBook& old = books.patchouli.at("oldmod:lexicon");
  // Contents under data/ go to a list of their own, so that nothing later takes them for files a
  // resource pack could override.
  EXPECT_TRUE(old.english.empty());
  EXPECT_EQ(keys_of(old.data_english), (std::vector<std::string>{"categories/c.json", "entries/e.json"}));
  // As these files will not be translated, their names are kept without the bytes.
  EXPECT_TRUE(old.data_english.at("entries/e.json").bytes.empty());
  // The jar does hold a Chinese entry, but under data/, and it is not counted.
  EXPECT_TRUE(old.mod_chinese.empty());
  EXPECT_FALSE(old.translatable());

  const GuideMeGuide& ae2 = books.guides.at("ae2:ae2guide");
  // Archives are named by their path relative to the mods folder; the expected value is built with
  // fs::path so that the separator suits the platform.
  EXPECT_EQ(ae2.archives, (std::vector<std::string>{path_text(fs::path("d1") / "d2" / "d3" / "ae2.jar")}));
  // The picture, the Russian page and the Markdown file under textures/ are left out.
  EXPECT_EQ(keys_of(ae2.english), (std::vector<std::string>{"index.md", "items/charger.md"}));
  EXPECT_EQ(ae2.english.at("items/charger.md").bytes, kPage);
  EXPECT_EQ(keys_of(ae2.mod_chinese), (std::vector<std::string>{"index.md"}));
  // index.md has no community file and therefore no key at all, rather than a key with an empty
  // list.
  ASSERT_EQ(keys_of(ae2.community), (std::vector<std::string>{"items/charger.md"}));
  const auto& charger = ae2.community.at("items/charger.md");
  ASSERT_EQ(charger.size(), 1u);
  EXPECT_EQ(charger[0].bytes, kPageZh);
  // The pack's page is passed on as it was read and fits the English page, although title, heading
  // and sentence order differ.
  EXPECT_EQ(gm::stale_reason(gm::Page(kPage), gm::Page(charger[0].bytes)), std::nullopt);

  // Dropped community files, ignored languages and the book that cannot be translated are ordinary
  // findings; none of them may raise a warning.
  EXPECT_TRUE(warnings().empty()) << ::testing::PrintToString(warnings());
  // The six English files are three of mymod:guide, one of keyed:manual and two of oldmod:lexicon,
  // so files under data/ are counted too. The guide's two pages are index.md and items/charger.md.
  EXPECT_TRUE(logs.has("INFO", "从Mods中找到 3 本 Patchouli 书籍（6 个英文文件）和 1 个 GuideME 指南（2 个英文页面）。"));
  // The tools entry and the charger page; the pack's language file is not part of this count.
  EXPECT_TRUE(logs.has("INFO", "从 top.zip 加载了 2 个书籍译文文件。"));
  // The entry without an English file and the one for an unknown book are left out of the number.
  EXPECT_TRUE(logs.has("INFO", "从 bottom.zip 加载了 3 个书籍译文文件。"));
  // The language files are read as before.
  EXPECT_EQ(r.pack_chinese_dict.at("item.mymod.wand"), json::Value("法杖"));
}

// Both jars hold start.json, and the one in a.jar must win because it is met first. more.json and
// book.json exist only in the nested jar and still join the same book, so a book may be assembled
// from several archives.
TEST_F(BooksTest, FirstFileInSearchOrderWinsAndNestedJarsCount) {
  ZipBuilder()
      .add(kBook + "en_us/entries/basics/start.json", R"({"name": "From the first jar"})")
      .write(mods / "a.jar");
  // bytes() gives the finished archive as a string, which is then stored as an entry of the outer
  // jar.
  const std::string inner = ZipBuilder()
                                .add("data/mymod/patchouli_books/guide/book.json", R"({"i18n": false})")
                                .add(kBook + "en_us/entries/basics/start.json", R"({"name": "From the nested jar"})")
                                .add(kBook + "en_us/entries/basics/more.json", R"({"name": "More"})")
                                .bytes();
  ZipBuilder().add("META-INF/jarjar/inner.jar", inner).write(mods / "sub" / "b.jar");

  const AggregationResult r = run();
  const PatchouliBook& book = source.collection().patchouli.at("mymod:guide");
  // A nested jar is named by the outer jar's path, "!/" and the entry's name inside it.
  const std::string nested = path_text(fs::path("sub") / "b.jar") + "!/META-INF/jarjar/inner.jar";
  EXPECT_EQ(book.archives, (std::vector<std::string>{"a.jar", nested}));
  EXPECT_EQ(book.english.at("entries/basics/start.json").bytes, R"({"name": "From the first jar"})");
  // The number is an index into the book's archives: 0 is a.jar and 1, for more.json below, is the
  // nested jar. Reordering that list would break the link between a file and its origin.
  EXPECT_EQ(book.english.at("entries/basics/start.json").archive, 0u);
  EXPECT_EQ(book.english.at("entries/basics/more.json").archive, 1u);
  EXPECT_TRUE(book.has_book_json);
}

// Puts one example of each kind of bad file beside good ones in a single jar. A bad file may cost
// its own content and a warning, but not the files after it.
TEST_F(BooksTest, BadBookFilesAreWarnedAboutAndTheRunGoesOn) {
  ZipEntry encrypted;
  encrypted.name = kBook + "en_us/entries/secret.json";
  encrypted.data = R"({"name": "Secret"})";
  encrypted.fault = ZipFault::kEncryptedAes;
  // The entry order matters, because the warnings are compared in the same order. huge.md is 8 +
  // 300 * 1,024 = 307,208 bytes, above the limit of 256 * 1,024 = 262,144.
  ZipBuilder()
      .add("assets/mymod/lang/en_us.json", R"({"k": "v"})")
      .add("data/mymod/patchouli_books/guide/book.json", "<<< not json >>>")
      .add(kBook + "en_us/entries/broken.json", "{\"name\": \"Broken\", \"pages\": [")
      .add(kBook + "en_us/entries/lenient.json", "{\n  // a comment\n  \"name\": \"Lenient\",\n}")
      .add(kBook + "en_us/entries/fine.json", R"({"name": "Fine"})")
      .add(kBook + "zh_cn/entries/fine.json", "not json either")
      .add(kBook + "en_us/entries/../../../../../../evil.json", R"({"name": "Evil"})")
      .add("/" + kBook + "en_us/entries/absolute.json", R"({"name": "Absolute"})")
      .add(encrypted)
      .add("assets/mymod/manual/huge.md", "# Huge\n\n" + std::string(300 * 1024, 'x'))
      .add("assets/mymod/manual/bad.md", "# Bad \xff\n")
      .add("assets/mymod/manual/good.md", "# Good\n")
      .write(mods / "mod.jar");

  const AggregationResult r = run();
  const std::string jar = "mod.jar!/";
  EXPECT_EQ(warnings(), (std::vector<std::string>{
                            "无法读取 book.json，按 1.20 起的资源包书籍处理（无任何标志）: " + jar +
                                "data/mymod/patchouli_books/guide/book.json - " + r.unreadable_files.at(0).reason,
                            "书籍文件无法读取，保留英文: " + jar + kBook + "en_us/entries/broken.json - " +
                                r.unreadable_files.at(1).reason,
                            jar + kBook + "en_us/entries/lenient.json 不是严格的 JSON（第 2 行第 3 列），已按宽松规则读取。",
                            "模组自带的书籍译文无法读取，已忽略: " + jar + kBook + "zh_cn/entries/fine.json - " +
                                r.unreadable_files.at(2).reason,
                            "书籍文件路径不安全（含有 ..），已跳过: " + jar + kBook +
                                "en_us/entries/../../../../../../evil.json",
                            "书籍文件路径不安全（是绝对路径），已跳过: " + jar + "/" + kBook +
                                "en_us/entries/absolute.json",
                            "书籍文件无法读取，保留英文: " + jar + kBook + "en_us/entries/secret.json - " +
                                r.unreadable_files.at(3).reason,
                            "书籍文件超过 256 KB，已跳过: " + jar + "assets/mymod/manual/huge.md",
                            "书籍文件无法读取，保留英文: " + jar + "assets/mymod/manual/bad.md - 页面不是有效的 UTF-8 文本",
                        }));
  // The language file is read as ever.
  EXPECT_EQ(r.master_english_dicts.at("mymod").at("k"), json::Value("v"));

  const PatchouliBook& book = source.collection().patchouli.at("mymod:guide");
  // An unreadable book.json: a 1.20+ resource-pack book without flags.
  EXPECT_TRUE(book.has_book_json);
  // The book still counts as having a book.json; this flag records that the file was there but
  // could not be used.
  EXPECT_TRUE(book.book_json_unreadable);
  EXPECT_EQ(book.flags, pt::BookFlags{});
  // With the default flags and English files under assets/, a broken book.json does not keep the
  // book from being translated.
  EXPECT_TRUE(book.translatable());
  // Unreadable English files stay in the book (they stay English); the
  // Chinese one that cannot be read counts as missing.
  EXPECT_EQ(keys_of(book.english), (std::vector<std::string>{"entries/broken.json", "entries/lenient.json",
                                                             "entries/fine.json", "entries/secret.json"}));
  // Cut off in the middle of its pages list, so even the lenient rules cannot read it.
  EXPECT_TRUE(book.english.at("entries/broken.json").unreadable);
  EXPECT_TRUE(book.english.at("entries/secret.json").unreadable);
  // Deviations that the lenient rules accept cost a warning, not the file.
  EXPECT_FALSE(book.english.at("entries/lenient.json").unreadable);
  // The Chinese fine.json is treated as if the mod had none, which leaves the English entry open
  // for translation.
  EXPECT_TRUE(book.mod_chinese.empty());

  // No file declares this guide; the folder manual becomes one through the Markdown pages in it.
  const GuideMeGuide& manual = source.collection().guides.at("mymod:manual");
  EXPECT_EQ(keys_of(manual.english), (std::vector<std::string>{"huge.md", "bad.md", "good.md"}));
  EXPECT_TRUE(manual.english.at("huge.md").unreadable);
  // The oversized page is listed without its bytes, so it takes up no memory in the collection.
  EXPECT_TRUE(manual.english.at("huge.md").bytes.empty());
  EXPECT_EQ(manual.english.at("good.md").bytes, "# Good\n");

  // Each unreadable file is listed for the report.
  std::vector<std::string> files;
  for (const UnreadableFile& u : r.unreadable_files) files.push_back(u.file);
  // The lenient file is absent because it was read, and so are the two entries with refused paths:
  // those were skipped by name and appear in the warnings alone. That leaves six of the nine files
  // warned about.
  EXPECT_EQ(files, (std::vector<std::string>{
                       "mod.jar!/data/mymod/patchouli_books/guide/book.json", "mod.jar!/" + kBook + "en_us/entries/broken.json",
                       "mod.jar!/" + kBook + "zh_cn/entries/fine.json", "mod.jar!/" + kBook + "en_us/entries/secret.json",
                       "mod.jar!/assets/mymod/manual/huge.md", "mod.jar!/assets/mymod/manual/bad.md"}));
}

// Community files follow stricter rules than the mods' English ones: a file that cannot be read is
// dropped from the candidates instead of being kept with a mark, since the pack's text is its sole
// use.
TEST_F(BooksTest, BadCommunityBookFilesAreSkipped) {
  ZipBuilder()
      .add(kBook + "en_us/entries/a.json", R"({"name": "A"})")
      .add(kBook + "en_us/entries/b.json", R"({"name": "B"})")
      .write(mods / "mod.jar");
  ZipBuilder()
      .add(kBook + "zh_cn/entries/a.json", "{\"name\": ")
      .add(kBook + "zh_cn/entries/b.json", R"({"name": "乙"})")
      .add(kBook + "zh_cn/entries/../../../../evil.json", R"({"name": "恶"})")
      .write(dir / "pack.zip");
  const AggregationResult r = run({dir / "pack.zip"});
  const PatchouliBook& book = source.collection().patchouli.at("mymod:guide");
  EXPECT_EQ(keys_of(book.community), (std::vector<std::string>{"entries/b.json"}));
  // Guards the two indexed checks that follow.
  ASSERT_EQ(warnings().size(), 2u);
  // Compares the start only, because the reader's own reason follows the dash.
  EXPECT_TRUE(warnings()[0].starts_with("社区汉化包中的书籍文件无法读取，已跳过: pack.zip!/" + kBook + "zh_cn/entries/a.json - "));
  EXPECT_EQ(warnings()[1], "书籍文件路径不安全（含有 ..），已跳过: pack.zip!/" + kBook + "zh_cn/entries/../../../../evil.json");
  // One, not two: the path with ".." causes a warning but is not listed as unreadable.
  ASSERT_EQ(r.unreadable_files.size(), 1u);
  // The report carries the pack's full path, whereas the warning above shows just its file name.
  EXPECT_EQ(r.unreadable_files[0].file, path_text(dir / "pack.zip") + "!/" + kBook + "zh_cn/entries/a.json");
  EXPECT_EQ(r.unreadable_files[0].source, "community");
}

TEST_F(BooksTest, SwitchedOffNothingOfThemIsRead) {
  // The three book files here are all unreadable, so a single attempt to read one would show up as
  // a warning or in unreadable_files. The language file is there to prove that the scan itself
  // still ran.
  ZipBuilder()
      .add("assets/mymod/lang/en_us.json", R"({"k": "v"})")
      .add("data/mymod/patchouli_books/guide/book.json", "<<< not json >>>")
      .add(kBook + "en_us/entries/broken.json", "{")
      .add("assets/mymod/manual/bad.md", "\xff")
      .write(mods / "mod.jar");
  ZipBuilder().add(kBook + "zh_cn/entries/broken.json", "{").write(dir / "pack.zip");
  // Switched off, the run's sources do not include the books.
  Settings settings = default_settings();
  // Has to be set before ContentSources is built, as that takes its choice of sources from the
  // settings.
  settings.translate_books = false;
  // Declared before the aggregator, so the sources are still alive while run() works with them.
  const ContentSources sources(settings);
  DataAggregator aggregator(mods, {dir / "pack.zip"}, ScanOptions::from(settings));
  aggregator.content_sources = sources.active();
  const AggregationResult r = aggregator.run();
  // coverage() can still be asked when the books are off; each source it reports must then have no
  // content.
  for (const ContentCoverage& c : sources.coverage()) EXPECT_FALSE(c.has_content()) << c.id;
  EXPECT_TRUE(warnings().empty());
  EXPECT_TRUE(r.unreadable_files.empty());
  EXPECT_EQ(r.master_english_dicts.at("mymod").at("k"), json::Value("v"));
}

// A book's name, landing text and subtitle are looked up as language keys
// and shown as they are: they join the English table keyed by their own
// text (a key-shaped text is the language files' already; an existing key
// keeps its text).
TEST_F(BooksTest, BookJsonTextsBecomeLanguageEntriesKeyedByTheirEnglish) {
  // The x delimiter is needed because some texts contain a parenthesis directly followed by a
  // quote, as in "(from the mod)", which would end a plain raw string early.
  ZipBuilder()
      .add("assets/bees/lang/en_us.json", R"x({"item.bees.bee": "Bee", "Bee Book": "Bee Book (from the mod)"})x")
      .add("data/bees/patchouli_books/guide/book.json",
           R"x({"name": "Big Book of Bees", "landing_text": "Welcome, $(item)keeper$().", "subtitle": "", )x"
           R"x("macros": {"$(bee)": "$(#fc0)"}})x")
      .add("data/bees/patchouli_books/other/book.json", R"({"name": "Bee Book", "i18n": true, "subtitle": "bees.book.subtitle"})")
      .add("data/nolang/patchouli_books/manual/book.json", R"({"name": "Manual"})")
      .write(mods / "bees.jar");
  const AggregationResult r = run();
  const LangDict& bees = r.master_english_dicts.at("bees");
  // Key and value are the same text: the English name is what the game looks up, so a translation
  // can be stored under it.
  EXPECT_EQ(bees.at("Big Book of Bees"), json::Value("Big Book of Bees"));
  EXPECT_EQ(bees.at("Welcome, $(item)keeper$()."), json::Value("Welcome, $(item)keeper$()."));
  // The jar's language file already has this key, and its value stays although the second book's
  // name is the same text.
  EXPECT_EQ(bees.at("Bee Book"), json::Value("Bee Book (from the mod)"));
  // The subtitle looks like a language key, so it is left to the language files, even though none
  // of them defines it here.
  EXPECT_FALSE(bees.contains("bees.book.subtitle"));
  // An empty subtitle must not create an entry with an empty key.
  EXPECT_FALSE(bees.contains(""));
  // Two entries come from the language file and two from the first book, its name and its landing
  // text. A fifth would mean that the macros or one of the rejected subtitles had slipped in.
  EXPECT_EQ(bees.size(), 4u);
  // A namespace with no language file of its own gets a JSON table.
  EXPECT_EQ(r.master_english_dicts.at("nolang").at("Manual"), json::Value("Manual"));
  EXPECT_EQ(*r.namespace_formats.find("nolang"), "json");
}

// The pack's own books (KubeJS assets and data) are read above the jars: a
// book only the pack defines is collected, a page the pack rewrites replaces
// the jar's English, and the jar's Chinese for it no longer counts, unless
// the pack's English is the jar's.
TEST_F(BooksTest, ThePacksOwnBooksRankAboveTheJars) {
  // changed.json and same.json both come with Chinese from the jar; they differ in whether the
  // pack's version below has the same English.
  ZipBuilder()
      .add("assets/mymod/lang/en_us.json", R"({"k": "v"})")
      .add("data/mymod/patchouli_books/guide/book.json", R"({"name": "Guide"})")
      .add(kBook + "en_us/entries/changed.json", R"({"name": "Old"})")
      .add(kBook + "zh_cn/entries/changed.json", R"({"name": "旧"})")
      .add(kBook + "en_us/entries/same.json", R"({"name": "Same"})")
      .add(kBook + "zh_cn/entries/same.json", R"({"name": "相同"})")
      .write(mods / "mymod.jar");
  const fs::path instance = dir / "instance";
  const fs::path kubejs = instance / "kubejs";
  varnel::testing::write_file(kubejs / "data/pack/patchouli_books/field_guide/book.json", R"({"name": "Field Guide"})");
  // Below kubejs/ the path has the same form as an entry name in a jar, so the same naming rules
  // apply to loose files.
  varnel::testing::write_file(kubejs / "assets/pack/patchouli_books/field_guide/en_us/entries/a.json", R"({"name": "A"})");
  varnel::testing::write_file(kubejs / "assets/pack/patchouli_books/field_guide/en_us/entries/broken.json", "{");
  varnel::testing::write_file(kubejs / (kBook + "en_us/entries/changed.json"), R"({"name": "New"})");
  // Byte for byte the jar's English, so the jar's Chinese still belongs to it.
  varnel::testing::write_file(kubejs / (kBook + "en_us/entries/same.json"), R"({"name": "Same"})");
  // Built by hand rather than through run(), which does not set instance_dir.
  DataAggregator aggregator(mods, {}, ScanOptions::from(default_settings()));
  aggregator.content_sources = {&source};
  aggregator.instance_dir = instance;
  const AggregationResult r = aggregator.run();

  const PatchouliBook& pack = source.collection().patchouli.at("pack:field_guide");
  EXPECT_TRUE(pack.has_book_json);
  EXPECT_EQ(pack.english.at("entries/a.json").bytes, R"({"name": "A"})");
  // The unreadable rule for jars holds for the pack's loose files too: the entry stays in the book
  // and is marked.
  EXPECT_TRUE(pack.english.at("entries/broken.json").unreadable);
  const PatchouliBook& guide = source.collection().patchouli.at("mymod:guide");
  // The pack's "New" replaces the jar's "Old". The jar's Chinese translates "Old", so keeping it
  // would leave the page with a translation of text that is no longer shown.
  EXPECT_EQ(guide.english.at("entries/changed.json").bytes, R"({"name": "New"})");
  EXPECT_FALSE(guide.mod_chinese.contains("entries/changed.json"));
  EXPECT_TRUE(guide.mod_chinese.contains("entries/same.json"));
  ASSERT_EQ(r.unreadable_files.size(), 1u);
  // A loose file is named by its path from the instance folder, with no "!/" because no archive is
  // involved.
  EXPECT_EQ(r.unreadable_files[0].file, "kubejs/assets/pack/patchouli_books/field_guide/en_us/entries/broken.json");
  EXPECT_EQ(r.unreadable_files[0].source, "kubejs");
  // The pack's book names go to the language tables like a jar's.
  EXPECT_EQ(r.master_english_dicts.at("pack").at("Field Guide"), json::Value("Field Guide"));
}
