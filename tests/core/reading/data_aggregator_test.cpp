/*
 * Builds small jars, packs and instance folders on disk, runs DataAggregator over them and
 * compares the tables, formats, source records and log lines with exact expectations. Archives
 * come from ZipBuilder, some with a chosen fault, and sit at increasing folder depth so that the
 * search order is known. Some tests call the mods stage or the pack stage alone; others call
 * run(), which joins them and adds the instance's own files. The fixture's LogCapture keeps
 * collecting, so tests that compare the log of a second run clear it first. Later tests use the
 * zip reader directly and force archives to finish reading out of order.
 */
#include "core/reading/data_aggregator.h"

#include <gtest/gtest.h>

#include <unordered_set>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/reading/lang_files.h"
#include "core/reading/zip_reader.h"
#include "log_capture.h"
#include "test_support.h"
#include "utils/file_utils.h"
#include "zip_builder.h"

namespace fs = std::filesystem;
using namespace varnel;
using varnel::json::Value;
using varnel::testing::LogCapture;
using varnel::testing::TempDir;
using varnel::testing::ZipBuilder;
using varnel::testing::ZipEntry;
using varnel::testing::ZipFault;
using varnel::testing::ZipMethod;

namespace {

// Keeps the dictionary's own iteration order, so comparing the result with a vector checks where a
// key was inserted as well as whether it is there.
std::vector<std::string> keys_of(const LangDict& d) {
  std::vector<std::string> out;
  for (const auto& [k, v] : d) out.emplace_back(k);
  return out;
}
// The same for tables keyed by namespace. It is a template because the format table and the
// language tables hold different value types. The order is that in which namespaces entered the
// table.
template <class Map>
std::vector<std::string> names_of(const Map& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m) out.emplace_back(k);
  return out;
}

// Describes one archive entry for ZipBuilder. Without further arguments it is intact and deflated;
// tests pass a fault or a method, or set further fields on the returned object before adding it.
ZipEntry entry(std::string name, std::string data, ZipFault fault = ZipFault::kNone,
               ZipMethod method = ZipMethod::kDeflate) {
  ZipEntry e;
  e.name = std::move(name);
  e.data = std::move(data);
  e.fault = fault;
  e.method = method;
  return e;
}

// Filler for class files. The repeated byte is not valid UTF-8, so it could not pass for language
// text if an entry holding it were ever parsed.
const std::string kClassBytes(3000, '\xCA');

// Gives each test a fresh temporary folder with a mods folder in it, and a log capture that is
// already running when the test body starts.
class AggregatorTest : public ::testing::Test {
 protected:
  // The folder must exist even for tests that put no jar in it: a missing one adds a warning line
  // to the log, as MissingModsFolder shows.
  void SetUp() override { fs::create_directories(mods); }

  // Archives at increasing depth are searched in that order: a folder's own
  // matches come before its subfolder's.
  fs::path jar_at(int depth, const std::string& name) {
    // Depth 0 is the mods folder itself; jar_at(2, "late.jar") gives mods/d1/d2/late.jar. The
    // tests rely on this to fix which archive is met first, without depending on how file names
    // sort.
    fs::path p = mods;
    for (int i = 1; i <= depth; ++i) p /= "d" + std::to_string(i);
    return p / name;
  }

  // Runs the mods stage alone with default options: no community packs and no instance folder take
  // part, so the log holds only this stage's lines.
  ModScanResult scan() { return DataAggregator(mods, {})._aggregate_from_mods(); }
  // The older rule: only the first English file of a namespace is read.
  ModScanResult scan_first_english_only() { return DataAggregator(mods, {}, first_english_only())._aggregate_from_mods(); }
  // Starts from the default settings and changes one option, so a difference from scan() comes
  // from the merging of shared namespaces and nothing else.
  static ScanOptions first_english_only() {
    ScanOptions o = ScanOptions::from(default_settings());
    o.merge_shared_namespaces = false;
    return o;
  }

  // The level is part of the text here because logs.texts() gives lines with their level in front,
  // while logs.messages(level) gives the bare message.
  std::string scan_line() { return "INFO 正在扫描Mods文件夹: " + path_text(mods); }

  // Members are initialised in the order they are declared, and mods is built from dir, so dir has
  // to stay above it.
  TempDir dir;
  fs::path mods = dir / "mods";
  LogCapture logs;
};

}  // namespace

// ------------------------------------------------------------------- mods ----

TEST_F(AggregatorTest, FirstEnglishFileInSearchOrderWins) {
  // first.jar lies at depth 0 and second.jar at depth 1, so x is claimed by the former. The
  // manifest and the class file show that other entries in the jar are passed over.
  ZipBuilder()
      .add("META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n")
      .add("com/example/A.class", kClassBytes)
      .add("assets/x/lang/en_us.json", R"({"item.x.a": "A", "item.x.b": "B"})")
      .write(jar_at(0, "first.jar"));
  ZipBuilder().add("assets/x/lang/en_us.json", R"({"item.x.a": "Other"})").write(jar_at(1, "second.jar"));

  ModScanResult r = scan_first_english_only();
  ASSERT_EQ(names_of(r.english), std::vector<std::string>{"x"});
  EXPECT_EQ(keys_of(r.english.at("x")), (std::vector<std::string>{"item.x.a", "item.x.b"}));
  EXPECT_EQ(r.english.at("x").at("item.x.a"), Value("A"));
  EXPECT_EQ(r.formats.at("x"), "json");
  // The whole log is compared. It has no line for second.jar: under this rule a further English
  // file of a claimed namespace is skipped silently. The 2 English entries are item.x.a and
  // item.x.b.
  EXPECT_EQ(logs.texts(), (std::vector<std::string>{
                              scan_line(),
                              "INFO 在 first.jar 中检测到 'x' 的 .json 语言文件。",
                              "INFO 从Mods聚合完成。共 1 个命名空间, 英文条目: 2, 中文条目: 0",
                          }));
}

// The .lang files are added first on purpose. Were entries handled in plain archive order, x would
// be claimed as "lang" and k would read "from lang".
TEST_F(AggregatorTest, LangEntriesAreMovedBehindTheOthersInsideAnArchive) {
  ZipBuilder()
      .add("assets/x/lang/en_us.lang", "k=from lang\n")
      .add("assets/x/lang/zh_cn.lang", "k=中文 lang\n")
      .add("assets/x/lang/en_us.json", R"({"k": "from json"})")
      .write(jar_at(0, "mod.jar"));
  ModScanResult r = scan();
  EXPECT_EQ(r.formats.at("x"), "json");
  EXPECT_EQ(r.english.at("x").at("k"), Value("from json"));
  // The Chinese .lang file comes after the JSON claim, so it is passed over.
  EXPECT_EQ(r.chinese.find("x"), nullptr);
  EXPECT_EQ(logs.messages("INFO").at(1), "在 mod.jar 中检测到 'x' 的 .json 语言文件。");
}

// Moving .lang files back works inside one archive only. Between archives the search order
// decides, so a.jar claims x as "lang" and the JSON file in b.jar, being of another format, adds
// nothing even with merging on.
TEST_F(AggregatorTest, LangClaimInEarlierArchiveBeatsJsonInLaterOne) {
  ZipBuilder().add("assets/x/lang/en_us.lang", "# header\nk=Lang text\nk2 = v\n").write(jar_at(0, "a.jar"));
  ZipBuilder().add("assets/x/lang/en_us.json", R"({"k": "Json text"})").write(jar_at(1, "b.jar"));
  ModScanResult r = scan();
  EXPECT_EQ(r.formats.at("x"), "lang");
  EXPECT_EQ(r.english.at("x").at("k"), Value("Lang text"));
  // A .lang line is split at the equals sign without trimming: "k2 = v" gives the key "k2 " with a
  // trailing space and the value " v" with a leading one. The "# header" line gives no entry.
  EXPECT_EQ(r.english.at("x").at("k2 "), Value(" v"));
  EXPECT_EQ(logs.texts(), (std::vector<std::string>{
                              scan_line(),
                              "INFO 在 a.jar 中检测到 'x' 的 .lang 语言文件。",
                              "INFO 从Mods聚合完成。共 1 个命名空间, 英文条目: 2, 中文条目: 0",
                          }));
}

// Three ways for an English file to bring no text: broken JSON, a .lang file of comments only, and
// an empty object. All three record a format, so b.jar's good files for bad and comments are not
// read under the first-file rule.
TEST_F(AggregatorTest, FailedOrEmptyEnglishFilesStillClaimTheirNamespace) {
  ZipBuilder()
      .add("assets/bad/lang/en_us.json", R"({"k": "v",,})")
      .add("assets/comments/lang/en_us.lang", "# only\n#comments\n\n")
      .add("assets/empty/lang/en_us.json", "{}")
      .write(jar_at(0, "a.jar"));
  ZipBuilder()
      .add("assets/bad/lang/en_us.json", R"({"k": "good"})")
      .add("assets/comments/lang/en_us.json", R"({"k": "good"})")
      .add("assets/bad/lang/zh_cn.lang", "k=不会读取\n")
      .write(jar_at(1, "b.jar"));
  ModScanResult r = scan_first_english_only();
  // comments comes last although it was added second, since its .lang file is handled after the
  // two JSON files.
  EXPECT_EQ(names_of(r.formats), (std::vector<std::string>{"bad", "empty", "comments"}));
  EXPECT_EQ(r.formats.at("bad"), "json");
  EXPECT_EQ(r.formats.at("comments"), "lang");
  // Only the empty object leaves a table, and that table has no keys. The broken file and the
  // comment-only file leave none, so a namespace in formats need not be in english.
  EXPECT_EQ(names_of(r.english), std::vector<std::string>{"empty"});
  EXPECT_TRUE(r.english.at("empty").empty());
  EXPECT_TRUE(r.chinese.empty());
  const auto warnings = logs.messages("WARNING");
  // The comment-only file is not a failure, so the one warning belongs to the broken JSON.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("解析 en_us.json 失败: assets/bad/lang/en_us.json - JSON 格式错误"))
      << warnings[0];
  // The namespace count follows the English tables, not the claims: 1 here, although formats holds
  // three names.
  EXPECT_EQ(logs.messages("INFO").back(), "从Mods聚合完成。共 1 个命名空间, 英文条目: 0, 中文条目: 0");
}

TEST_F(AggregatorTest, EveryJarShippingANamespaceAddsTheKeysTheEarlierOnesLack) {
  // An add-on searched first ships part of the main mod's namespace, as the
  // game merges both files key by key.
  ZipBuilder()
      .add("assets/x/lang/en_us.json", R"({"block.x.red": "Red Block", "shared": "Add-on text"})")
      .write(jar_at(0, "addon.jar"));
  // The inner jar is made in memory as bytes, so that it can be added as an entry of main.jar
  // below.
  const std::string inner =
      ZipBuilder().add("assets/x/lang/en_us.json", R"({"nested.key": "From the nested jar", "shared": "nested"})").bytes();
  ZipBuilder()
      .add("assets/x/lang/en_us.json", R"({"item.x.a": "A", "shared": "Main text", "item.x.b": "B"})")
      .add("assets/x/lang/en_us.lang", "lang.key=passed over\n")  // one file a namespace per archive
      .add(entry("META-INF/jarjar/inner.jar", inner, ZipFault::kNone, ZipMethod::kStore))
      .write(jar_at(1, "main.jar"));
  // x is already "json" by the time this archive is reached, so its .lang file is passed over and
  // lang.jar does not appear among the sources.
  ZipBuilder().add("assets/x/lang/en_us.lang", "other.format=passed over\n").write(jar_at(2, "lang.jar"));

  ModScanResult r = scan();
  ASSERT_EQ(names_of(r.english), std::vector<std::string>{"x"});
  // Earlier keys keep their places and new ones are appended: two from addon.jar, then item.x.a
  // and item.x.b from main.jar, then nested.key, since a jar's own entries are read before the
  // jars inside it.
  EXPECT_EQ(keys_of(r.english.at("x")),
            (std::vector<std::string>{"block.x.red", "shared", "item.x.a", "item.x.b", "nested.key"}));
  EXPECT_EQ(r.english.at("x").at("shared"), Value("Add-on text"));  // the earlier archive wins
  EXPECT_EQ(r.formats.at("x"), "json");
  // The archive that first gave English text stays on record here; later contributors are added to
  // archives only.
  EXPECT_EQ(r.sources.at("x").english_archive, "addon.jar");
  const std::string main_jar = path_text(fs::path("d1") / "main.jar");  // the platform's path form
  // Sources are paths relative to the mods folder, and "!/" leads into a nested jar. The log line
  // checked below names main.jar without its folder.
  EXPECT_EQ(r.sources.at("x").archives,
            (std::vector<std::string>{"addon.jar", main_jar, main_jar + "!/META-INF/jarjar/inner.jar"}));
  EXPECT_TRUE(logs.has("INFO", "在 main.jar 中检测到 'x' 的 .json 语言文件，补充到已有的英文条目。"));

  // The older rule, on request: the first file alone.
  const ModScanResult first = scan_first_english_only();
  EXPECT_EQ(keys_of(first.english.at("x")), (std::vector<std::string>{"block.x.red", "shared"}));
}

// broken.jar still claims x as "json" but leaves no text, so the merge can take k from good.jar.
// That success clears the namespace's unreadable mark, while the list of unreadable files keeps
// its record.
TEST_F(AggregatorTest, AnUnreadableFirstEnglishFileIsMadeUpByALaterJar) {
  ZipBuilder().add("assets/x/lang/en_us.json", R"({"k": )").write(jar_at(0, "broken.jar"));
  ZipBuilder().add("assets/x/lang/en_us.json", R"({"k": "good"})").write(jar_at(1, "good.jar"));
  ModScanResult r = scan();
  EXPECT_EQ(r.english.at("x").at("k"), Value("good"));
  EXPECT_FALSE(r.sources.at("x").english_unreadable);
  EXPECT_EQ(r.unreadable.size(), 1u);  // the broken file is still listed
}

// Chinese files follow the opposite rule to English ones: a later text replaces an earlier one. A
// file is skipped when its namespace has already been claimed in the other format.
TEST_F(AggregatorTest, ChineseTextsMergeInReadingOrder) {
  ZipBuilder()
      .add("assets/x/lang/zh_cn.lang", "a=早 lang\nb=早\n")  // before x is claimed: merged
      .add("assets/y/lang/en_us.lang", "k=v\n")
      .write(jar_at(0, "early.jar"));
  ZipBuilder()
      .add("assets/x/lang/en_us.json", R"({"a": "A", "b": "B"})")
      .add("assets/x/lang/zh_cn.json", R"({"a": "中 json", "c": "丙"})")
      .write(jar_at(1, "main.jar"));
  ZipBuilder()
      .add("assets/x/lang/zh_cn.json", R"({"c": "后来的丙"})")
      .add("assets/x/lang/zh_cn.lang", "a=晚 lang\n")  // x is "json" now: passed over
      .add("assets/y/lang/zh_cn.lang", "k=值\n")        // y is "lang": merged
      .add("assets/orphan/lang/zh_cn.json", R"({"o": "孤"})")
      .write(jar_at(2, "late.jar"));
  ModScanResult r = scan();
  // Traced for x: early.jar gives a and b, main.jar replaces a and adds c, and late.jar replaces
  // c. Replaced keys keep their places, hence the order a, b, c.
  const LangDict& x = r.chinese.at("x");
  EXPECT_EQ(keys_of(x), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(x.at("a"), Value("中 json"));
  EXPECT_EQ(x.at("b"), Value("早"));
  EXPECT_EQ(x.at("c"), Value("后来的丙"));
  EXPECT_EQ(r.chinese.at("y").at("k"), Value("值"));
  // In late.jar, y's .lang file is moved behind orphan's JSON file.
  EXPECT_EQ(names_of(r.chinese), (std::vector<std::string>{"x", "orphan", "y"}));
  // The namespaces counted are those with English, x and y; orphan is left out of that number. Its
  // text still counts among the Chinese entries: 3 for x, 1 for orphan and 1 for y make 5.
  EXPECT_EQ(logs.messages("INFO").back(), "从Mods聚合完成。共 2 个命名空间, 英文条目: 3, 中文条目: 5");
}

// Covers which files count as archives and what happens when one cannot be opened: an ERROR line
// for it, after which the search goes on to the next.
TEST_F(AggregatorTest, ArchiveSearchAndUnreadableArchives) {
  const std::string en = R"({"k": "v"})";
  // The extension is matched without regard to case, so MOD.JAR is taken.
  ZipBuilder().add("assets/upper/lang/en_us.json", en).write(jar_at(0, "MOD.JAR"));
  // The name has to end in .jar, so this file is not an archive for the scan and does not appear
  // in the progress total.
  ZipBuilder().add("assets/disabled/lang/en_us.json", en).write(jar_at(0, "mod.jar.disabled"));
  // A folder named like a jar is picked up by the search and then fails to open, which gives one
  // of the four errors.
  fs::create_directories(jar_at(0, "old.jar"));
  varnel::testing::write_file(jar_at(1, "notzip.jar"), "this is not a zip file");
  varnel::testing::write_file(jar_at(1, "empty.jar"), "");
  const std::string whole = ZipBuilder().add("assets/trunc/lang/en_us.json", en).bytes();
  // An end record without a comment is 22 bytes long, so cutting off 10 bytes leaves it incomplete
  // and the archive's directory cannot be found.
  varnel::testing::write_file(jar_at(1, "truncated.jar"), whole.substr(0, whole.size() - 10));
  ZipBuilder().add("assets/last/lang/en_us.json", en).write(jar_at(2, "last.jar"));

  std::vector<std::pair<int, int>> progress;
  ModScanResult r = DataAggregator(mods, {})._aggregate_from_mods([&](int k, int n) { progress.emplace_back(k, n); });
  EXPECT_EQ(names_of(r.formats), (std::vector<std::string>{"upper", "last"}));
  ASSERT_EQ(progress.size(), 6u);  // MOD.JAR, old.jar, notzip, empty, truncated, last
  // Progress starts at 1, carries the same total in each call and advances for archives that fail
  // too.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(progress[i], std::make_pair(i + 1, 6));

  const auto errors = logs.messages("ERROR");
  ASSERT_EQ(errors.size(), 4u);
  for (std::string name : {"old.jar", "notzip.jar", "empty.jar", "truncated.jar"}) {
    const std::string prefix = "无法读取JAR文件: " + name + " - 错误: ";
    // The order of the errors and the reason after the prefix are left open; the check asks only
    // that some reason follows.
    EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [&](const std::string& e) {
      return e.starts_with(prefix) && e.size() > prefix.size();
    })) << name;
  }
}

TEST_F(AggregatorTest, DamagedLanguageEntriesAreWarningsForThatFileOnly) {
  // The faults sit in the entries' data, while headers and directory are intact, so the archive
  // can still be walked to its end. The 2000 leading spaces are valid JSON whitespace, so the
  // second entry fails through its stream and not through its text.
  ZipBuilder()
      .add(entry("assets/crc/lang/en_us.json", R"({"k": "v"})", ZipFault::kBadCrc))
      .add(entry("assets/stream/lang/en_us.json", std::string(2000, ' ') + R"({"k": "v"})",
                 ZipFault::kBrokenStream))
      .add(entry("assets/crc/lang/zh_cn.json", R"({"k": "中"})", ZipFault::kBadCrc, ZipMethod::kStore))
      .add(entry("assets/bz/lang/zh_cn.json", R"({"k": "中"})", ZipFault::kBadCrc, ZipMethod::kBzip2))
      .add("assets/ok/lang/en_us.json", R"({"k": "fine"})")
      .write(jar_at(0, "damaged.jar"));
  ModScanResult r = scan();
  // crc and stream are claimed although their English files could not be read. bz has only a
  // Chinese file, and Chinese files claim nothing.
  EXPECT_EQ(names_of(r.formats), (std::vector<std::string>{"crc", "stream", "ok"}));
  EXPECT_EQ(names_of(r.english), std::vector<std::string>{"ok"});
  EXPECT_TRUE(r.chinese.empty());
  // The warnings come in archive order and give the same CRC reason for the deflated, stored and
  // bzip2 entries.
  EXPECT_EQ(logs.messages("WARNING"),
            (std::vector<std::string>{
                "解析 en_us.json 失败: assets/crc/lang/en_us.json - 读取数据失败: CRC 校验失败",
                "解析 en_us.json 失败: assets/stream/lang/en_us.json - 读取数据失败: 压缩数据已损坏 (zlib)",
                "解析 zh_cn.json 失败: assets/crc/lang/zh_cn.json - 读取数据失败: CRC 校验失败",
                "解析 zh_cn.json 失败: assets/bz/lang/zh_cn.json - 读取数据失败: CRC 校验失败",
            }));
  // ERROR is kept for archives that cannot be read on; damaged data in one entry is not such a
  // case.
  EXPECT_TRUE(logs.messages("ERROR").empty());
}

TEST_F(AggregatorTest, EntriesThatAreNeverOpenedDoNotMatter) {
  // Damaged, encrypted or oddly compressed class files, and an encrypted
  // English file of a namespace that is already claimed, are never opened.
  ZipBuilder().add("assets/x/lang/en_us.json", R"({"k": "first"})").write(jar_at(0, "a.jar"));
  ZipEntry ppmd = entry("com/example/Ppmd.class", kClassBytes);
  // Overrides the method number written for the entry, so it is marked as 98, which
  // RefusedEntriesEndTheRun shows to be refused when it is opened.
  ppmd.raw_method = 98;
  ZipBuilder()
      .add(entry("com/example/Crc.class", kClassBytes, ZipFault::kBadCrc))
      .add(entry("com/example/Broken.class", kClassBytes, ZipFault::kBrokenStream))
      .add(entry("com/example/Secret.class", kClassBytes, ZipFault::kEncryptedAes))
      .add(ppmd)
      .add(entry("assets/x/lang/en_us.json", R"({"k": "second"})", ZipFault::kEncryptedPkware))
      .add("assets/y/lang/en_us.json", R"({"k": "y"})")
      .write(jar_at(1, "b.jar"));
  // The first-file rule matters here. With merging on, the second English file of x would be
  // opened to look for missing keys, and its encryption would end the run.
  ModScanResult r = scan_first_english_only();
  EXPECT_EQ(r.english.at("x").at("k"), Value("first"));
  EXPECT_EQ(r.english.at("y").at("k"), Value("y"));
  EXPECT_TRUE(logs.messages("WARNING").empty());
  EXPECT_TRUE(logs.messages("ERROR").empty());
}

// An entry the reader cannot handle at all is treated differently from a damaged one: it leaves
// run() as an exception instead of becoming a warning, so no partial result is returned.
TEST_F(AggregatorTest, RefusedEntriesEndTheRun) {
  // One refused entry with the piece of the error message that tells its reason apart from the
  // others.
  struct Case {
    const char* label;
    ZipEntry lang_entry;
    const char* fragment;
  };
  ZipEntry aes = entry("assets/x/lang/en_us.json", R"({"k": "v"})", ZipFault::kEncryptedAes);
  ZipEntry pkware = entry("assets/x/lang/zh_cn.json", R"({"k": "v"})", ZipFault::kEncryptedPkware);
  ZipEntry ppmd = entry("assets/x/lang/en_us.json", R"({"k": "v"})");
  ppmd.raw_method = 98;
  ZipEntry patched = entry("assets/x/lang/en_us.json", R"({"k": "v"})");
  // Bit 5 of the ZIP general purpose flags marks compressed patched data.
  patched.extra_flags = 0x0020;
  const Case cases[] = {
      {"aes", aes, "条目已加密"},
      {"pkware", pkware, "条目已加密"},
      {"ppmd", ppmd, "不支持的压缩方法 98"},
      {"patched", patched, "压缩修补数据"},
  };
  for (const auto& c : cases) {
    // A folder for each case, so that the jar of one case is not scanned in the next.
    TempDir d;
    ZipBuilder().add("assets/before/lang/en_us.json", "{}").add(c.lang_entry).write(d / "mods" / "enc.jar");
    LogCapture capture;
    try {
      DataAggregator(d / "mods", {}).run();
      // Reached only when nothing was thrown. ADD_FAILURE records the failure and lets the loop go
      // on to the other cases.
      ADD_FAILURE() << c.label << ": no error";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.fragment), std::string::npos) << c.label << ": " << e.what();
      // The message has to name the archive as well as the reason, since the exception takes the
      // place of a log line.
      EXPECT_NE(std::string(e.what()).find("enc.jar"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(capture.messages("ERROR").empty()) << c.label;
  }
}

// The bad name belongs to a class file that the scan has no use for, and still the run ends. The
// fourth name is valid up to its NUL byte and bad after it, so names are checked before they are
// cut at the NUL.
TEST_F(AggregatorTest, BadUtf8FlaggedNameAnywhereInTheDirectoryEndsTheRun) {
  // libzip itself refuses the first name; it accepts the overlong and the
  // surrogate forms, which are not valid UTF-8 either.
  for (std::string bad : {std::string("com/\xC3\x28.class"), std::string("com/\xC0\xAF.class"),
                          std::string("com/\xED\xA0\x80.class"), std::string("ok\0\xFF", 4)}) {
    ZipEntry e = entry(bad, kClassBytes);
    // With the flag set the name must be UTF-8. Without it the bytes would be read as code page
    // 437, where any byte stands for a character.
    e.utf8_flag = true;
    TempDir d;
    ZipBuilder().add("assets/x/lang/en_us.json", "{}").add(e).write(d / "mods" / "bad.jar");
    LogCapture capture;
    EXPECT_THROW(DataAggregator(d / "mods", {}).run(), ZipUnsupportedError);
    // The directory is read before any entry is handled.
    EXPECT_FALSE(capture.contains("检测到")) << bad;
  }
}

// Language files are looked for in the prepared name: backslashes turned into slashes, the text
// decoded, anything from a NUL byte on cut off.
TEST_F(AggregatorTest, EntryNamesArePreparedBeforeTheTests) {
  // In code page 437 the byte 0x82 is é, so this name and the UTF-8 one below become the same
  // namespace.
  ZipEntry cp437 = entry("assets/caf\x82/lang/en_us.json", R"({"k": "cp437"})");
  cp437.utf8_flag = false;
  ZipEntry utf8 = entry("assets/caf\xC3\xA9/lang/zh_cn.json", R"({"k": "中"})");
  // The length is given because a plain literal would stop at the NUL: 24 characters of path, the
  // NUL and 4 of "junk" make 29.
  ZipEntry nul = entry(std::string("assets/n/lang/en_us.json\0junk", 29), R"({"k": "nul"})");
  ZipBuilder()
      .add("assets\\bs\\lang\\en_us.json", R"({"k": "backslash"})")
      .add("Assets/upper/lang/en_us.json", R"({"k": "upper"})")
      .add("assets/../lang/en_us.json", R"({"k": "dots"})")
      .add(cp437)
      .add(utf8)
      .add(nul)
      .add_dir("assets/d/lang/en_us.json")
      .write(jar_at(0, "names.jar"));
  ModScanResult r = scan();
  // "Assets" with a capital does not count as the assets folder, and that file is filed under
  // minecraft. ".." is kept as a plain name. The folder entry named like a language file gives no
  // namespace d.
  EXPECT_EQ(names_of(r.formats), (std::vector<std::string>{"bs", "minecraft", "..", "café", "n"}));
  EXPECT_EQ(r.english.at("minecraft").at("k"), Value("upper"));
  EXPECT_EQ(r.english.at("café").at("k"), Value("cp437"));
  EXPECT_EQ(r.chinese.at("café").at("k"), Value("中"));
  EXPECT_EQ(r.english.at("n").at("k"), Value("nul"));
  EXPECT_TRUE(logs.messages("WARNING").empty());
}

TEST_F(AggregatorTest, EveryCompressionMethodReads) {
  ZipEntry lzma_no_marker = entry("assets/lzma2/lang/en_us.json", R"({"k": "lzma, no end marker"})", ZipFault::kNone,
                                  ZipMethod::kLzma);
  // Leaves out the LZMA end marker, so the reader has to stop by the entry's size instead.
  lzma_no_marker.lzma_end_marker = false;
  // A JSON object of 5000 members from "k0" to "k4999"; the conditional puts a comma before each
  // member but the first.
  std::string big = "{";
  for (int i = 0; i < 5000; ++i) big += (i ? ",\"k" : "\"k") + std::to_string(i) + "\": \"值 " + std::to_string(i) + "\"";
  big += "}";
  ZipBuilder()
      .add(entry("assets/stored/lang/en_us.json", R"({"k": "stored"})", ZipFault::kNone, ZipMethod::kStore))
      .add(entry("assets/deflate/lang/en_us.json", big, ZipFault::kNone, ZipMethod::kDeflate))
      .add(entry("assets/bzip2/lang/en_us.lang", "k=bzip2\n", ZipFault::kNone, ZipMethod::kBzip2))
      .add(entry("assets/lzma/lang/en_us.json", big, ZipFault::kNone, ZipMethod::kLzma))
      .add(lzma_no_marker)
      .write(jar_at(0, "methods.jar"));
  ModScanResult r = scan();
  EXPECT_EQ(r.english.at("stored").at("k"), Value("stored"));
  EXPECT_EQ(r.english.at("deflate").size(), 5000u);
  EXPECT_EQ(r.english.at("bzip2").at("k"), Value("bzip2"));
  // Both entries hold the same text, so comparing the tables checks the full LZMA output against
  // the deflate one, beyond the mere number of keys.
  EXPECT_EQ(r.english.at("lzma"), r.english.at("deflate"));
  EXPECT_EQ(r.english.at("lzma2").at("k"), Value("lzma, no end marker"));
  EXPECT_TRUE(logs.messages("WARNING").empty());
}

// Decoding alone is not enough: the checksum is compared for LZMA data too, and the outcome is
// that of a damaged deflated entry, with the claim kept, no table and one warning.
TEST_F(AggregatorTest, DamagedLzmaEntryIsAWarning) {
  ZipEntry e = entry("assets/x/lang/en_us.json", R"({"k": "v"})", ZipFault::kBadCrc, ZipMethod::kLzma);
  ZipBuilder().add(e).write(jar_at(0, "a.jar"));
  ModScanResult r = scan();
  EXPECT_EQ(r.formats.at("x"), "json");
  EXPECT_TRUE(r.english.empty());
  EXPECT_EQ(logs.messages("WARNING"),
            std::vector<std::string>{"解析 en_us.json 失败: assets/x/lang/en_us.json - 读取数据失败: CRC 校验失败"});
}

TEST_F(AggregatorTest, DamagedLocalHeaderSkipsTheRestOfTheArchive) {
  ZipEntry mismatch = entry("assets/y/lang/en_us.json", R"({"k": "y"})");
  // Makes the local header name another file than the directory does. This is damage to the
  // archive's structure, not to an entry's data, so reading of the archive stops there.
  mismatch.local_name = "assets/z/lang/en_us.json";
  ZipBuilder()
      .add("assets/x/lang/en_us.json", R"({"k": "x"})")
      .add(mismatch)
      .add("assets/w/lang/en_us.json", R"({"k": "w"})")
      .write(jar_at(0, "a.jar"));
  // Kept as bytes so that one of them can be changed before the file is written.
  std::string bytes = ZipBuilder()
                          .add("assets/p/lang/en_us.json", R"({"k": "p"})")
                          .add("assets/q/lang/en_us.json", R"({"k": "q"})")
                          .bytes();
  // Spoil the second local header's signature.
  const std::size_t second = bytes.find("PK\x03\x04", 4);
  ASSERT_NE(second, std::string::npos);
  // The search began at 4 to step over the first header's signature at 0, so this changes the last
  // of the four signature bytes of entry q.
  bytes[second + 3] = 'X';
  varnel::testing::write_file(jar_at(1, "b.jar"), bytes);

  ModScanResult r = scan();
  // What came before stays, and so does the claim of the entry that failed.
  EXPECT_EQ(names_of(r.formats), (std::vector<std::string>{"x", "y", "p", "q"}));
  // y and q were claimed before their headers were found damaged, so they appear in formats
  // without a table. w, which follows y, is missing from both.
  EXPECT_EQ(names_of(r.english), (std::vector<std::string>{"x", "p"}));
  // One ERROR for each archive, naming the entry at which reading stopped. The texts read before
  // it, x and p, are kept.
  EXPECT_EQ(logs.messages("ERROR"),
            (std::vector<std::string>{
                "无法读取JAR文件: a.jar - 错误: 条目 assets/y/lang/en_us.json 的本地文件头中的文件名与目录不一致",
                "无法读取JAR文件: b.jar - 错误: 条目 assets/q/lang/en_us.json 的本地文件头已损坏",
            }));
}

// A missing folder is not an error: the stage warns, returns empty tables and still writes its
// closing line. With no archive there is no progress call.
TEST_F(AggregatorTest, MissingModsFolder) {
  int calls = 0;
  ModScanResult r = DataAggregator(dir / "nope", {})._aggregate_from_mods([&](int, int) { ++calls; });
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(r.english.empty() && r.chinese.empty() && r.formats.empty());
  EXPECT_EQ(logs.texts(), (std::vector<std::string>{
                              "INFO 正在扫描Mods文件夹: " + path_text(dir / "nope"),
                              "WARNING 目录不存在: " + path_text(dir / "nope"),
                              "INFO 从Mods聚合完成。共 0 个命名空间, 英文条目: 0, 中文条目: 0",
                          }));
}

// An exception from the progress callback must reach the caller, which makes it a way to stop a
// run; it is not turned into a log line about the archive.
TEST_F(AggregatorTest, CallbackErrorsLeaveRun) {
  ZipBuilder().add("assets/x/lang/en_us.json", "{}").write(jar_at(0, "a.jar"));
  EXPECT_THROW(DataAggregator(mods, {}).run([](int, int) { throw std::runtime_error("stop"); }),
               std::runtime_error);
}

// ------------------------------------------------------------------ packs ----

TEST_F(AggregatorTest, CommunityPacksTopOfTheListWins) {
  // Packs are read from the bottom of the list up and later texts replace earlier ones. The key k
  // becomes C1, then B, then A, so the top pack has the last word.
  ZipBuilder().add("assets/a/lang/zh_cn.json", R"({"k": "A", "onlyA": "a"})").write(dir / "A.zip");
  ZipBuilder().add("assets/b/lang/zh_cn.json", R"({"k": "B", "onlyB": "b"})").write(dir / "B.zip");
  // Only two entries of this pack are read: the first, and the one under extra/, as an assets
  // folder need not be at the root. The .lang file, the root file, the name in another case and
  // the folder entry are passed over.
  ZipBuilder()
      .add("assets/c/lang/zh_cn.json", R"({"k": "C1", "j": "C1"})")
      .add("assets/c/lang/zh_cn.lang", "k=not read\n")
      .add("zh_cn.json", R"({"k": "root file, not read"})")
      .add("assets/c/lang/zh_CN.json", R"({"k": "wrong case, not read"})")
      .add("extra/assets/zh_cn.json", R"({"j": "C2"})")
      .add_dir("assets/d/zh_cn.json")
      .write(dir / "C.zip");
  DataAggregator agg(mods, {dir / "A.zip", dir / "B.zip", dir / "C.zip"});
  LangDict pack = agg._aggregate_from_zips();
  EXPECT_EQ(pack.at("k"), Value("A"));
  EXPECT_EQ(pack.at("j"), Value("C2"));
  // The order shows the reading order: k and j were inserted by C.zip and keep their places when
  // replaced, then come B's own key and A's own key.
  EXPECT_EQ(keys_of(pack), (std::vector<std::string>{"k", "j", "onlyB", "onlyA"}));
  // Each pack's count is its own number of distinct keys, 2 for each, while the closing line
  // counts the merged table: k, j, onlyB and onlyA make 4.
  EXPECT_EQ(logs.texts(), (std::vector<std::string>{
                              "INFO 正在读取社区汉化包 (优先级高): C.zip",
                              "INFO 从 C.zip 加载了 2 条汉化。",
                              "INFO 正在读取社区汉化包 (优先级高): B.zip",
                              "INFO 从 B.zip 加载了 2 条汉化。",
                              "INFO 正在读取社区汉化包 (优先级高): A.zip",
                              "INFO 从 A.zip 加载了 2 条汉化。",
                              "INFO 从所有社区汉化包中聚合完成，共 4 条独立汉化。",
                          }));
}

// Community texts go into one flat table without namespaces, so equal keys from a and b meet and
// the later entry replaces the earlier.
TEST_F(AggregatorTest, LaterFileOfOnePackWinsWhateverItsNamespace) {
  ZipBuilder()
      .add("assets/a/lang/zh_cn.json", R"({"k": "from a"})")
      .add("assets/b/lang/zh_cn.json", R"({"k": "from b"})")
      .write(dir / "p.zip");
  EXPECT_EQ(DataAggregator(mods, {dir / "p.zip"})._aggregate_from_zips().at("k"), Value("from b"));
}

// Two kinds of failure are told apart. A path that is no file or has no zip end record is skipped
// with a WARNING; a pack that looks like a zip but cannot be read gives an ERROR and keeps what
// was read before it.
TEST_F(AggregatorTest, CommunityPackFailures) {
  varnel::testing::write_file(dir / "text.zip", "not a zip");
  fs::create_directories(dir / "folder.zip");
  // An end record, but a directory that is not there.
  std::string fake_end("PK\x05\x06", 4);
  // With the 4 signature bytes this makes a full 22-byte end record, enough to pass the first
  // check. The directory it promises is not in the file, so opening the archive fails.
  fake_end += std::string(18, '\0');
  fake_end[10] = 1;  // one entry
  fake_end[12] = 46; // directory size
  varnel::testing::write_file(dir / "broken.zip", "junk" + fake_end);
  // A good file, a damaged one, then a local header that does not match.
  ZipEntry mismatch = entry("assets/c/lang/zh_cn.json", R"({"z": "never"})");
  // A wrong name in the local header stops the reading of partial.zip, so the entry for d that
  // follows is not reached.
  mismatch.local_name = "assets/c/lang/zh_cn.jsoX";
  ZipBuilder()
      .add("assets/a/lang/zh_cn.json", R"({"k": "好"})")
      .add(entry("assets/b/lang/zh_cn.json", R"({"j": "坏"})", ZipFault::kBadCrc))
      .add("assets/b2/lang/zh_cn.json", R"({"k": 1, "k2": "x", ,})")
      .add(mismatch)
      .add("assets/d/lang/zh_cn.json", R"({"after": "never"})")
      .write(dir / "partial.zip");

  // Listed in the opposite order to the expected log, since the last pack in the list is read
  // first.
  DataAggregator agg(mods, {dir / "partial.zip", dir / "missing.zip", dir / "text.zip", dir / "folder.zip",
                            dir / "broken.zip"});
  LangDict pack = agg._aggregate_from_zips();
  // Only the first file of partial.zip counts. From b2 nothing is kept, not even the members
  // before its syntax error, so k still comes from a.
  EXPECT_EQ(keys_of(pack), std::vector<std::string>{"k"});
  const auto lines = logs.texts();
  // The count line follows an ERROR too, with 0 for broken.zip and 1 for partial.zip, but a pack
  // that was skipped has none.
  const std::vector<std::string> expected_prefixes = {
      "INFO 正在读取社区汉化包 (优先级高): broken.zip",
      "ERROR 无法读取社区汉化包: broken.zip - 错误: ",
      "INFO 从 broken.zip 加载了 0 条汉化。",
      "INFO 正在读取社区汉化包 (优先级高): folder.zip",
      "WARNING 社区汉化包路径无效或文件不存在，已跳过: " + path_text(dir / "folder.zip"),
      "INFO 正在读取社区汉化包 (优先级高): text.zip",
      "WARNING 社区汉化包路径无效或文件不存在，已跳过: " + path_text(dir / "text.zip"),
      "INFO 正在读取社区汉化包 (优先级高): missing.zip",
      "WARNING 社区汉化包路径无效或文件不存在，已跳过: " + path_text(dir / "missing.zip"),
      "INFO 正在读取社区汉化包 (优先级高): partial.zip",
      "WARNING 解析ZIP中的 assets/b/lang/zh_cn.json 失败: 读取数据失败: CRC 校验失败",
      "WARNING 解析ZIP中的 assets/b2/lang/zh_cn.json 失败: JSON 格式错误",
      "ERROR 无法读取社区汉化包: partial.zip - 错误: 条目 assets/c/lang/zh_cn.json 的本地文件头中的文件名与目录不一致",
      "INFO 从 partial.zip 加载了 1 条汉化。",
      "INFO 从所有社区汉化包中聚合完成，共 1 条独立汉化。",
  };
  // Must stop the test on a mismatch, because the loop below uses the same index for both lists.
  ASSERT_EQ(lines.size(), expected_prefixes.size()) << ::testing::PrintToString(lines);
  for (std::size_t i = 0; i < lines.size(); ++i)
    EXPECT_TRUE(lines[i].starts_with(expected_prefixes[i])) << lines[i] << "\nexpected: " << expected_prefixes[i];
}

// As with mods, an encrypted language file is not skipped with a warning: the exception leaves the
// pack stage.
TEST_F(AggregatorTest, EncryptedPackEntryEndsTheRun) {
  ZipBuilder().add(entry("assets/a/lang/zh_cn.json", R"({"k": "v"})", ZipFault::kEncryptedAes)).write(dir / "p.zip");
  EXPECT_THROW(DataAggregator(mods, {dir / "p.zip"})._aggregate_from_zips(), ZipUnsupportedError);
}

// --------------------------------------------------------------- whole run ----

TEST_F(AggregatorTest, RunReturnsAllFourResults) {
  // The two Chinese texts come from different places to show that they are kept apart: the mod's
  // own by namespace, the pack's in a flat table.
  ZipBuilder()
      .add("assets/x/lang/en_us.json", R"({"a": "A", "n": 5})")
      .add("assets/x/lang/zh_cn.json", R"({"a": "甲"})")
      .write(jar_at(0, "mod.jar"));
  ZipBuilder().add("assets/x/lang/zh_cn.json", R"({"n": "五"})").write(dir / "pack.zip");
  AggregationResult r = DataAggregator(mods, {dir / "pack.zip"}).run();
  // A value that is not a string is kept as the number it was.
  EXPECT_EQ(r.master_english_dicts.at("x").at("n"), Value(5));
  EXPECT_EQ(r.internal_chinese_dicts.at("x").at("a"), Value("甲"));
  EXPECT_EQ(r.pack_chinese_dict.at("n"), Value("五"));
  EXPECT_EQ(r.namespace_formats.at("x"), "json");
  // First, second and last line fix the order of the stages: run() announces itself, then the mods
  // are scanned, and the packs come last.
  EXPECT_EQ(logs.texts().front(), "INFO 开始聚合数据...");
  EXPECT_EQ(logs.texts().at(1), scan_line());
  EXPECT_EQ(logs.texts().back(), "INFO 从所有社区汉化包中聚合完成，共 1 条独立汉化。");
}

// ----------------------------------------------------------------- KubeJS ----

// The instance's KubeJS files are read after the mods, into the same tables:
// their English replaces a mod's text key by key (keeping its place) and adds
// keys and whole namespaces; their Chinese goes over the mod's own.
TEST_F(AggregatorTest, KubeJsOverridesModEnglishAndAddsNamespaces) {
  ZipBuilder()
      .add("assets/create/lang/en_us.json", R"({"item.create.cog": "Cogwheel", "item.create.belt": "Belt"})")
      .add("assets/create/lang/zh_cn.json", R"({"item.create.belt": "模组传送带", "item.create.cog": "模组齿轮"})")
      .write(jar_at(0, "create.jar"));
  // The folder lies beside mods, inside the folder that is later set as the instance folder.
  const fs::path kubejs = dir / "kubejs/assets";
  varnel::testing::write_file(kubejs / "create/lang/en_us.json",
                      R"({"item.create.cog": "Pack Cog", "item.create.extra": "Extra"})");
  varnel::testing::write_file(kubejs / "create/lang/zh_cn.json", R"({"item.create.belt": "作者传送带"})");
  // Lenient JSON, as for a mod's file: a comment and a trailing comma.
  varnel::testing::write_file(kubejs / "kubejs/lang/en_us.json", "{\n// pack items\n\"item.kubejs.gear\": \"Gear\",\n}");
  varnel::testing::write_file(kubejs / "kubejs/lang/zh_cn.json", R"({"item.kubejs.gear": "齿轮", "item.kubejs.gone": "无英文"})");
  varnel::testing::write_file(kubejs / "broken/lang/en_us.json", R"({"a": )");

  DataAggregator aggregator(mods, {});
  // Must be set before run(); left empty, the instance's own files take no part, as the last run
  // in this test checks.
  aggregator.instance_dir = dir.path();
  const AggregationResult r = aggregator.run();

  const LangDict& create = r.master_english_dicts.at("create");
  // The cog keeps its first place with its new text, the belt is untouched, and the new key is
  // added at the end.
  EXPECT_EQ(keys_of(create), (std::vector<std::string>{"item.create.cog", "item.create.belt", "item.create.extra"}));
  EXPECT_EQ(create.at("item.create.cog"), Value("Pack Cog"));
  EXPECT_EQ(create.at("item.create.belt"), Value("Belt"));
  EXPECT_EQ(r.internal_chinese_dicts.at("create").at("item.create.belt"), Value("作者传送带"));
  // New words for the cog: the mod's Chinese, made for "Cogwheel", is dropped.
  EXPECT_FALSE(r.internal_chinese_dicts.at("create").contains("item.create.cog"));
  // Holds only keys whose English was replaced. item.create.extra is new, so no existing text
  // changed and it is not listed.
  EXPECT_EQ(r.kubejs_changed_keys.at("create"), (std::unordered_set<std::string>{"item.create.cog"}));
  EXPECT_EQ(r.master_english_dicts.at("kubejs").at("item.kubejs.gear"), Value("Gear"));
  EXPECT_EQ(r.namespace_formats.at("create"), "json");
  EXPECT_EQ(r.namespace_formats.at("kubejs"), "json");
  EXPECT_FALSE(r.master_english_dicts.contains("broken"));

  const NamespaceSource& cs = *r.namespace_sources.find("create");
  // The mod gave the English first, so it stays the main source, and the two KubeJS files are
  // listed after it in reading order.
  EXPECT_EQ(cs.english_archive, "create.jar");
  EXPECT_EQ(cs.archives, (std::vector<std::string>{"create.jar", "kubejs/assets/create/lang/en_us.json",
                                                   "kubejs/assets/create/lang/zh_cn.json"}));
  // The 2 English texts are the replaced cog and the added extra key. The 1 Chinese text is the
  // belt, and the 1 change is the cog.
  EXPECT_EQ(cs.kubejs_english, 2u);
  EXPECT_EQ(cs.kubejs_chinese, 1u);
  EXPECT_EQ(cs.kubejs_changed, 1u);
  const NamespaceSource& ks = *r.namespace_sources.find("kubejs");
  // No mod has this namespace, so the KubeJS file itself is recorded as its English source.
  EXPECT_EQ(ks.english_archive, "kubejs/assets/kubejs/lang/en_us.json");
  EXPECT_EQ(ks.kubejs_chinese, 1u);  // item.kubejs.gone has no English
  ASSERT_EQ(r.unreadable_files.size(), 1u);
  EXPECT_EQ(r.unreadable_files[0].file, "kubejs/assets/broken/lang/en_us.json");
  EXPECT_EQ(r.unreadable_files[0].source, "kubejs");
  EXPECT_TRUE(logs.has("WARNING", "kubejs/assets/kubejs/lang/en_us.json 不是严格的 JSON（第 2 行第 1 列），已按宽松规则读取。"))
      << ::testing::PrintToString(logs.texts());
  // Sums over the namespaces: the cog replaced; extra and gear added; Chinese for belt, gear and
  // gone. This total of 3 includes item.kubejs.gone, which the namespace's own count leaves out.
  EXPECT_TRUE(logs.has("INFO", "实例语言文件读取完成：替换英文 1 条，新增英文 2 条，中文 3 条。"));

  // Without an instance folder, kubejs/ beside the Mods folder is not read.
  const AggregationResult plain = DataAggregator(mods, {}).run();
  EXPECT_EQ(plain.master_english_dicts.at("create").at("item.create.cog"), Value("Cogwheel"));
  EXPECT_FALSE(plain.master_english_dicts.contains("kubejs"));
}

// packmenu's folder pack (packmenu/resources/, which the game loads above
// the mods) is read like KubeJS's assets: its English replaces a mod's text
// and adds namespaces, its zh_cn.json is the pack author's Chinese, a file
// that does not read is listed with its own source; KubeJS wins a key both
// give. A folder the mod never loads (config/packmenu/) is not read.
TEST_F(AggregatorTest, PackMenuLanguageFilesAreReadLikeKubeJs) {
  // menu.quit is given in three layers to test their order: "Quit Game" from the jar, "Leave" from
  // packmenu and "Quit to Desktop" from KubeJS, which wins. menu.singleplayer is given in two, and
  // packmenu's text stands.
  ZipBuilder()
      .add("assets/minecraft/lang/en_us.json", R"({"menu.singleplayer": "Singleplayer", "menu.quit": "Quit Game"})")
      .write(jar_at(0, "client.jar"));
  const fs::path packmenu = dir / "packmenu/resources/assets";
  varnel::testing::write_file(packmenu / "minecraft/lang/en_us.json",
                              R"({"menu.singleplayer": "Start Adventure", "menu.quit": "Leave"})");
  varnel::testing::write_file(packmenu / "mypack/lang/en_us.json", R"({"mypack.button.discord": "Join Discord"})");
  varnel::testing::write_file(packmenu / "mypack/lang/zh_cn.json", R"({"mypack.button.discord": "加入 Discord"})");
  varnel::testing::write_file(packmenu / "broken/lang/en_us.json", R"({"a": )");
  varnel::testing::write_file(dir / "kubejs/assets/minecraft/lang/en_us.json", R"({"menu.quit": "Quit to Desktop"})");
  varnel::testing::write_file(dir / "config/packmenu/resources/assets/other/lang/en_us.json", R"({"other.x": "X"})");

  DataAggregator aggregator(mods, {});
  aggregator.instance_dir = dir.path();
  const AggregationResult r = aggregator.run();

  const LangDict& mc = r.master_english_dicts.at("minecraft");
  EXPECT_EQ(mc.at("menu.singleplayer"), Value("Start Adventure"));
  EXPECT_EQ(mc.at("menu.quit"), Value("Quit to Desktop"));
  EXPECT_EQ(r.master_english_dicts.at("mypack").at("mypack.button.discord"), Value("Join Discord"));
  EXPECT_EQ(r.internal_chinese_dicts.at("mypack").at("mypack.button.discord"), Value("加入 Discord"));
  EXPECT_EQ(r.namespace_formats.at("mypack"), "json");
  // The folder under config/ has the same inner layout as packmenu's pack, so only its place keeps
  // it from being read.
  EXPECT_FALSE(r.master_english_dicts.contains("other"));
  EXPECT_EQ(r.namespace_sources.find("mypack")->english_archive, "packmenu/resources/assets/mypack/lang/en_us.json");
  ASSERT_EQ(r.unreadable_files.size(), 1u);
  EXPECT_EQ(r.unreadable_files[0].file, "packmenu/resources/assets/broken/lang/en_us.json");
  // Says which of the instance's folders the broken file came from; the KubeJS test expects
  // "kubejs" in the same field.
  EXPECT_EQ(r.unreadable_files[0].source, "packmenu");
}

// packmenu loads its archive (packmenu/resources.zip) instead of the folder
// when its config turns "Folder Pack" off, or when there is no folder (it
// unpacks the archive into one at the next start); otherwise the folder,
// whatever archive lies beside it. A damaged archive is listed unreadable.
TEST_F(AggregatorTest, PackMenuArchiveIsReadWhenPackMenuLoadsIt) {
  // One state of the instance folder and the text that must win in it.
  struct Case {
    const char* name;
    const char* config;  // nothing: no config file
    bool folder;
    const char* expected;  // menu.quit's English
  };
  // The third row tests how the config is read: a comment line first, Windows line ends, and FALSE
  // in capitals, which must still count as off.
  const Case cases[] = {
      {"FolderByDefault", nullptr, true, "From Folder"},
      {"FolderPackOn", "general {\n    B:\"Folder Pack\"=true\n}\n", true, "From Folder"},
      {"FolderPackOff", "# packmenu\ngeneral {\r\n    B:\"Folder Pack\"=FALSE\r\n}\r\n", true, "From Archive"},
      {"NoFolder", nullptr, false, "From Archive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh instance for each row, so that a folder or config from an earlier row cannot affect
    // it. The fixture's mods folder stays empty, so the text can come from packmenu only.
    TempDir instance;
    // The last two entries must not be taken: one name is in the wrong case, the other lies one
    // folder too deep. Read after the real file, either could replace "From Archive".
    ZipBuilder()
        .add("pack.mcmeta", "{}")
        .add("assets/minecraft/lang/en_us.json", R"({"menu.quit": "From Archive"})")
        .add("assets/minecraft/lang/zh_cn.json", R"({"menu.quit": "从压缩包退出"})")
        .add("assets/minecraft/lang/EN_US.json", R"({"menu.quit": "Wrong Case"})")
        .add("assets/minecraft/lang/sub/en_us.json", R"({"menu.quit": "Too Deep"})")
        .write(instance / "packmenu/resources.zip");
    if (c.folder)
      varnel::testing::write_file(instance / "packmenu/resources/assets/minecraft/lang/en_us.json",
                                  R"({"menu.quit": "From Folder"})");
    if (c.config) varnel::testing::write_file(instance / "config/packmenu.cfg", c.config);
    DataAggregator aggregator(mods, {});
    aggregator.instance_dir = instance.path();
    const AggregationResult r = aggregator.run();
    EXPECT_EQ(r.master_english_dicts.at("minecraft").at("menu.quit"), Value(c.expected));
    // The string_view makes this a comparison of characters; comparing the two pointers would not
    // be.
    const bool archive = std::string_view(c.expected) == "From Archive";
    // Only the archive holds a Chinese file, so its presence shows which of the two was read and
    // that they are not mixed.
    EXPECT_EQ(r.internal_chinese_dicts.contains("minecraft"), archive);
    if (archive) {
      EXPECT_EQ(r.namespace_sources.find("minecraft")->english_archive,
                "packmenu/resources.zip!/assets/minecraft/lang/en_us.json");
    }
  }

  // There is no packmenu folder here, so the archive is the one chosen and its damage has to be
  // reported. The run itself goes on and returns a result.
  TempDir damaged;
  varnel::testing::write_file(damaged / "packmenu/resources.zip", "not a zip");
  DataAggregator aggregator(mods, {});
  aggregator.instance_dir = damaged.path();
  const AggregationResult r = aggregator.run();
  ASSERT_EQ(r.unreadable_files.size(), 1u);
  EXPECT_EQ(r.unreadable_files[0].file, "packmenu/resources.zip");
  EXPECT_EQ(r.unreadable_files[0].source, "packmenu");
  EXPECT_TRUE(logs.contains("无法读取 packmenu/resources.zip - "));
}

// Names the KubeJS scripts make join the English tables as if the pack's
// en_us.json held them: an object's name fills a key nothing else has (a
// namespace only scripts name is claimed as "json"); a ClientEvents.lang text
// replaces a mod's text but not the pack's language file, which wins over
// both; a name already written in Chinese needs no translation.
TEST_F(AggregatorTest, KubeJsScriptNamesJoinTheEnglishTablesBelowTheLanguageFiles) {
  ZipBuilder()
      .add("assets/create/lang/en_us.json", R"({"item.create.cog": "Cogwheel", "item.create.belt": "Belt"})")
      .add("assets/create/lang/zh_cn.json", R"({"item.create.cog": "齿轮", "item.create.belt": "传送带"})")
      .write(jar_at(0, "create.jar"));
  varnel::testing::write_file(dir / "kubejs/startup_scripts/items.js",
                              "StartupEvents.registry('item', event => {\n"
                              "  event.create('steel_gear').displayName('Steel Gear')\n"
                              "  event.create('steel_rod')\n"
                              "  event.create('pack_named').displayName('Script Name')\n"
                              "  event.create('belt_alias').translationKey('item.create.belt')\n"
                              "  event.create('cookie_chip').displayName('曲奇碎屑')\n"
                              "  names.forEach(n => event.create(n))\n"
                              "})\n");
  varnel::testing::write_file(dir / "kubejs/client_scripts/lang.js",
                              "ClientEvents.lang('en_us', e => {\n"
                              "  e.add('create', 'item.create.cog', 'Pack Cog')\n"
                              "  e.add('kubejs', 'item.kubejs.pack_named', 'Event Name')\n"
                              "})\n");
  varnel::testing::write_file(dir / "kubejs/assets/kubejs/lang/en_us.json", R"({"item.kubejs.pack_named": "File Name"})");

  DataAggregator aggregator(mods, {});
  aggregator.instance_dir = dir.path();
  const AggregationResult r = aggregator.run();

  const LangDict& kubejs = r.master_english_dicts.at("kubejs");
  // The language file's key comes first and the script names follow. cookie_chip is missing
  // because its name is Chinese already, and belt_alias adds no key here, as it points to
  // item.create.belt.
  EXPECT_EQ(keys_of(kubejs),
            (std::vector<std::string>{"item.kubejs.pack_named", "item.kubejs.steel_gear", "item.kubejs.steel_rod"}));
  EXPECT_EQ(kubejs.at("item.kubejs.steel_gear"), Value("Steel Gear"));
  // Made from the id steel_rod, as the script gives no name for it.
  EXPECT_EQ(kubejs.at("item.kubejs.steel_rod"), Value("Steel Rod"));
  EXPECT_EQ(kubejs.at("item.kubejs.pack_named"), Value("File Name"));
  const LangDict& create = r.master_english_dicts.at("create");
  EXPECT_EQ(create.at("item.create.cog"), Value("Pack Cog"));
  // An object's name only fills a gap, so the alias leaves the mod's text alone. The event text
  // for the cog above does replace it.
  EXPECT_EQ(create.at("item.create.belt"), Value("Belt"));
  // New words for the cog: the mod's Chinese for "Cogwheel" is not used.
  EXPECT_FALSE(r.internal_chinese_dicts.at("create").contains("item.create.cog"));
  EXPECT_EQ(r.kubejs_changed_keys.at("create"), (std::unordered_set<std::string>{"item.create.cog"}));
  EXPECT_EQ(r.namespace_formats.at("kubejs"), "json");
  // lang.js is not among the sources of kubejs: its one text for this namespace lost to the
  // language file.
  EXPECT_EQ(r.namespace_sources.find("kubejs")->archives,
            (std::vector<std::string>{"kubejs/assets/kubejs/lang/en_us.json", "kubejs/startup_scripts/items.js"}));
  EXPECT_EQ(r.kubejs_script_objects, 6u);
  // The one unresolved object is event.create(n), whose id is a variable.
  EXPECT_EQ(r.kubejs_script_unresolved, 1u);
  // The 2 new English texts are steel_gear and steel_rod; the other four objects add nothing.
  EXPECT_TRUE(logs.has("INFO", "KubeJS 脚本：找到 6 个物品/方块/流体，其中 1 个无法确定 id 或名称；新增英文 2 条。"))
      << ::testing::PrintToString(logs.texts());
  EXPECT_TRUE(logs.contains("KubeJS 脚本 kubejs/startup_scripts/items.js:7："));

  // A namespace only scripts name, without any kubejs/assets folder.
  TempDir bare;
  // The id carries its own namespace, so the key becomes block.pack.frame, and the name is made
  // from the part after the colon.
  varnel::testing::write_file(bare / "kubejs/startup_scripts/x.js",
                              "StartupEvents.registry('block', e => e.create('pack:frame'))");
  // The same aggregator runs again with another instance folder; the result must follow the new
  // folder.
  aggregator.instance_dir = bare.path();
  const AggregationResult b = aggregator.run();
  EXPECT_EQ(b.master_english_dicts.at("pack").at("block.pack.frame"), Value("Frame"));
  EXPECT_EQ(b.namespace_formats.at("pack"), "json");
  EXPECT_EQ(b.namespace_sources.find("pack")->english_archive, "kubejs/startup_scripts/x.js");
}

// The pack author's Chinese: a 'zh_cn' lang event's texts are taken as the
// mods' own Chinese would be, below the pack's zh_cn.json; and a script that
// rewrites a mod's English drops the mod's Chinese for it but never the
// pack's file's Chinese.
TEST_F(AggregatorTest, KubeJsChineseFromScriptsAndFilesOutlivesRewrittenEnglish) {
  // Both mod texts get new English from the script, so both of the mod's Chinese texts have to go.
  // What replaces them comes from a file for the cog and from an event for the belt.
  ZipBuilder()
      .add("assets/create/lang/en_us.json", R"({"item.create.cog": "Cogwheel", "item.create.belt": "Belt"})")
      .add("assets/create/lang/zh_cn.json", R"({"item.create.cog": "齿轮", "item.create.belt": "传送带"})")
      .write(jar_at(0, "create.jar"));
  varnel::testing::write_file(dir / "kubejs/startup_scripts/items.js",
                              "StartupEvents.registry('item', e => { e.create('steel_gear'); e.create('rod') })\n");
  varnel::testing::write_file(dir / "kubejs/client_scripts/lang.js",
                              "ClientEvents.lang('en_us', e => {\n"
                              "  e.add('create', 'item.create.cog', 'Pack Cog')\n"
                              "  e.add('create', 'item.create.belt', 'Pack Belt')\n"
                              "})\n"
                              "ClientEvents.lang('zh_cn', e => {\n"
                              "  e.add('kubejs', 'item.kubejs.steel_gear', '钢齿轮')\n"
                              "  e.add('kubejs', 'item.kubejs.rod', '脚本里的杆')\n"
                              "  e.add('create', 'item.create.belt', '整合包传送带')\n"
                              "})\n");
  varnel::testing::write_file(dir / "kubejs/assets/create/lang/zh_cn.json", R"({"item.create.cog": "整合包齿轮"})");
  varnel::testing::write_file(dir / "kubejs/assets/kubejs/lang/zh_cn.json", R"({"item.kubejs.rod": "文件里的杆"})");

  DataAggregator aggregator(mods, {});
  aggregator.instance_dir = dir.path();
  const AggregationResult r = aggregator.run();

  EXPECT_EQ(r.master_english_dicts.at("create").at("item.create.cog"), Value("Pack Cog"));
  const LangDict& create = r.internal_chinese_dicts.at("create");
  // The pack's own file was written for the pack's wording, so it stays although the script
  // changed the English.
  EXPECT_EQ(create.at("item.create.cog"), Value("整合包齿轮"));
  EXPECT_EQ(create.at("item.create.belt"), Value("整合包传送带"));
  const LangDict& kubejs = r.internal_chinese_dicts.at("kubejs");
  EXPECT_EQ(kubejs.at("item.kubejs.steel_gear"), Value("钢齿轮"));
  // Given by the script and by the file, and the file wins.
  EXPECT_EQ(kubejs.at("item.kubejs.rod"), Value("文件里的杆"));
  // Both counts take scripts and files together: steel_gear and rod here, cog and belt for create.
  EXPECT_EQ(r.namespace_sources.find("kubejs")->kubejs_chinese, 2u);
  EXPECT_EQ(r.namespace_sources.find("create")->kubejs_chinese, 2u);
  // The events give three Chinese texts, yet 2 are counted: the rod's comes from the language file
  // instead.
  EXPECT_TRUE(logs.has("INFO", "KubeJS 脚本自带中文 2 条（ClientEvents.lang('zh_cn')），按整合包作者的译文使用。"))
      << ::testing::PrintToString(logs.texts());
}

#ifndef _WIN32
// A language file that a symbolic link leads out of the instance is not read.
TEST_F(AggregatorTest, KubeJsLinksOutOfTheInstanceAreRefused) {
  // A second temporary folder, so the link's target really lies outside the instance.
  TempDir outside;
  varnel::testing::write_file(outside / "en_us.json", R"({"secret": "Outside"})");
  fs::create_directories(dir / "kubejs/assets/evil/lang");
  fs::create_symlink(outside / "en_us.json", dir / "kubejs/assets/evil/lang/en_us.json");
  DataAggregator aggregator(mods, {});
  aggregator.instance_dir = dir.path();
  const AggregationResult r = aggregator.run();
  EXPECT_FALSE(r.master_english_dicts.contains("evil"));
  // The refusal is reported once, and the text behind the link reaches no table.
  ASSERT_EQ(logs.messages("WARNING").size(), 1u) << ::testing::PrintToString(logs.texts());
  EXPECT_NE(logs.messages("WARNING")[0].find("符号链接把它引向实例文件夹之外"), std::string::npos);
}
#endif

// A run keeps only the community texts whose keys some mod's English table
// holds (no other key can ever take one), yet logs the same counts as
// reading every text: per pack its distinct keys, in all the distinct keys
// of all packs. Keys written with escapes, files read twice (strictly, then
// by the lenient rules) and files that fail count as they do there.
TEST_F(AggregatorTest, CommunityTextsNoModCanUseAreCountedButNotKept) {
  ZipBuilder().add("assets/x/lang/en_us.json", R"({"k": "K", "used": "U", "never": "N"})").write(jar_at(0, "mod.jar"));
  // Four distinct keys: k, gone1, shared and used. gone1 and k occur in both files but count once
  // for the pack.
  ZipBuilder()
      .add("assets/a/lang/zh_cn.json", R"({"k": "A1", "gone1": "g", "shared": "s"})")
      .add("assets/b/lang/zh_cn.json", R"({"gone1": "again", "used": "A2", "k": "A3"})")
      .write(dir / "A.zip");
  ZipBuilder()
      .add("assets/c/lang/zh_cn.json", R"({"shared": "s", "gone2": "g", "used": "B1", "": "empty key"})")
      .write(dir / "B.zip");
  // Four count here as well: gone1, only_c, lenient_gone and never. The escaped spelling has to be
  // recognised as the gone1 of A.zip, and the members of the broken file do not count.
  ZipBuilder()
      .add("assets/d/lang/zh_cn.json", R"({"gone\u0031": "gone1, escaped", "only_c": "c"})")
      .add("assets/e/lang/zh_cn.json", "{\"lenient_gone\": \"l\", // a comment\n \"never\": \"N\"}")
      .add("assets/f/lang/zh_cn.json", R"({"broken_gone": "b", "k": )")
      .write(dir / "C.zip");
  const std::vector<fs::path> packs = {dir / "A.zip", dir / "B.zip", dir / "C.zip"};

  // Called alone, this stage has no English tables to filter by and keeps every text, so its table
  // and log serve as the reference for run().
  const LangDict every_text = DataAggregator(mods, packs)._aggregate_from_zips();
  const std::vector<std::string> lines_reading_every_text = logs.texts();
  // Without this the log of the second run would be appended to the first one's.
  logs.clear();
  const AggregationResult r = DataAggregator(mods, packs).run();

  LangDict expected;  // every text, less the keys no English table holds, in the same order
  for (const auto& [key, value] : every_text)
    if (key == "k" || key == "used" || key == "never") expected.set(key, value);
  EXPECT_EQ(r.pack_chinese_dict, expected);
  // The order follows the reading from the bottom up: never comes from C.zip, used from B.zip and
  // k from A.zip.
  EXPECT_EQ(keys_of(r.pack_chinese_dict), (std::vector<std::string>{"never", "used", "k"}));
  // The later of the two files in A.zip wins, also when texts are filtered.
  EXPECT_EQ(r.pack_chinese_dict.at("k"), Value("A3"));
  EXPECT_EQ(r.pack_chinese_dict.at("used"), Value("A2"));

  const std::vector<std::string> all = logs.texts();
  // run() also logs the mods stage, but the pack lines come last, so the tail of equal length is
  // the part to compare.
  const std::vector<std::string> pack_lines(all.end() - static_cast<std::ptrdiff_t>(lines_reading_every_text.size()),
                                            all.end());
  EXPECT_EQ(pack_lines, lines_reading_every_text);
  std::vector<std::string> info;  // all but the lenient file's and the failed file's warnings
  for (const std::string& line : pack_lines)
    if (line.rfind("INFO ", 0) == 0) info.push_back(line);
  // The two other lines are the warnings for C.zip: one file read by the lenient rules and one
  // that failed.
  EXPECT_EQ(pack_lines.size(), info.size() + 2);
  EXPECT_EQ(info, (std::vector<std::string>{
                      "INFO 正在读取社区汉化包 (优先级高): C.zip",
                      "INFO 从 C.zip 加载了 4 条汉化。",  // gone1, only_c, lenient_gone, never
                      "INFO 正在读取社区汉化包 (优先级高): B.zip",
                      "INFO 从 B.zip 加载了 4 条汉化。",
                      "INFO 正在读取社区汉化包 (优先级高): A.zip",
                      "INFO 从 A.zip 加载了 4 条汉化。",
                      "INFO 从所有社区汉化包中聚合完成，共 9 条独立汉化。",
                  }));
}

// Language files that only lenient reading takes: with the setting on they
// are read with one warning each; with it off the run is what strict reading
// gives (a failed file, its strict warning, no table).
TEST_F(AggregatorTest, LenientLanguageFilesFollowTheSetting) {
  // The first file has comments, the second a hash comment after a trailing comma. Strict JSON
  // allows neither.
  ZipBuilder()
      .add("assets/phone/lang/en_us.json", "{\n  // the phone\n  \"phone.call\": \"Call\"\n}")
      .add("assets/phone/lang/zh_cn.json", "{\"phone.call\": \"通话\", # 挂断\n}")
      .write(jar_at(0, "phone.jar"));
  // Departs further from JSON: the key has no quotes, an equals sign stands for the colon and the
  // text is in single quotes. The key is one that phone.jar gives in English, so run() keeps it.
  ZipBuilder().add("assets/any/lang/zh_cn.json", "{phone.call = '拨打'}").write(dir / "pack.zip");

  for (bool lenient : {true, false}) {
    SCOPED_TRACE(lenient);
    logs.clear();
    ScanOptions options = ScanOptions::from(default_settings());
    options.lenient_language_files = lenient;
    AggregationResult r = DataAggregator(mods, {dir / "pack.zip"}, options).run();
    // Holds for both settings: a file that strict reading rejects still claims its namespace.
    EXPECT_EQ(r.namespace_formats.at("phone"), "json");
    const auto warnings = logs.messages("WARNING");
    if (lenient) {
      EXPECT_EQ(r.master_english_dicts.at("phone"), (LangDict{{"phone.call", Value("Call")}}));
      EXPECT_EQ(r.internal_chinese_dicts.at("phone"), (LangDict{{"phone.call", Value("通话")}}));
      EXPECT_EQ(r.pack_chinese_dict, (LangDict{{"phone.call", Value("拨打")}}));
      // Columns count characters from 1, not bytes. In the second file the brace is 1, the quoted
      // key 2 to 13, the colon 14, the space 15 and the quoted text 16 to 19, so the comma is at
      // 20.
      EXPECT_EQ(warnings, (std::vector<std::string>{
                              "phone.jar!/assets/phone/lang/en_us.json 不是严格的 JSON（第 2 行第 3 列），已按宽松规则读取。",
                              "phone.jar!/assets/phone/lang/zh_cn.json 不是严格的 JSON（第 1 行第 20 列），已按宽松规则读取。",
                              "pack.zip!/assets/any/lang/zh_cn.json 不是严格的 JSON（第 1 行第 2 列），已按宽松规则读取。",
                          }));
    } else {
      EXPECT_TRUE(r.master_english_dicts.empty());
      EXPECT_TRUE(r.internal_chinese_dicts.empty());
      EXPECT_TRUE(r.pack_chinese_dict.empty());
      ASSERT_EQ(warnings.size(), 3u);
      EXPECT_TRUE(warnings[0].starts_with("解析 en_us.json 失败: assets/phone/lang/en_us.json - JSON 格式错误"));
      EXPECT_TRUE(warnings[1].starts_with("解析 zh_cn.json 失败: assets/phone/lang/zh_cn.json - JSON 格式错误"));
      EXPECT_TRUE(warnings[2].starts_with("解析ZIP中的 assets/any/lang/zh_cn.json 失败: JSON 格式错误"));
    }
  }
}

// Jars inside jars: read from memory after the outer archive's own entries,
// three levels deep; damaged, encrypted and over-large ones are skipped with
// a warning and the outer texts kept. Off: today's scan of the outer jar only.
TEST_F(AggregatorTest, NestedJarsFollowTheSetting) {
  // Adds a nested jar uncompressed, with its bytes as they are.
  auto stored = [](std::string name, std::string data) {
    ZipEntry e = entry(std::move(name), std::move(data), ZipFault::kNone, ZipMethod::kStore);
    return e;
  };
  // Built from the inside out, since each jar is an entry of the next: l4 in l3, l3 in deeper,
  // deeper in inner, inner in outer.jar. Counted from outer.jar, l4 is at level 4, one deeper than
  // the scan goes.
  const std::string l4 = ZipBuilder().add("assets/l4/lang/en_us.json", R"({"k": "4"})").bytes();
  const std::string l3 = ZipBuilder().add("assets/l3/lang/en_us.json", R"({"k": "3"})").add(stored("META-INF/jars/l4.jar", l4)).bytes();
  const std::string deeper =
      ZipBuilder().add("assets/deeper/lang/en_us.json", R"({"k": "2"})").add(stored("META-INF/jars/l3.jar", l3)).bytes();
  const std::string inner = ZipBuilder()
                                .add("assets/inner/lang/en_us.json", R"({"k": "1"})")
                                .add(stored("META-INF/jars/lib/deeper.jar", deeper))
                                .bytes();
  // Encryption of a nested jar costs that jar only. An encrypted language file, by contrast, ends
  // the run.
  ZipEntry encrypted = entry("META-INF/jarjar/encrypted.jar", inner, ZipFault::kEncryptedPkware, ZipMethod::kStore);
  ZipEntry huge = stored("META-INF/jarjar/huge.jar", inner);
  // 600 shifted left by 20 is 629145600 bytes, above the 512 MB limit named in the warning. Only
  // the declared size is large; the entry's real data is small, so the declared size alone leads
  // to the refusal.
  huge.declared_size = 600u << 20;
  // bomb.jar is 1 MiB of zeros, which deflate shrinks to very little. Its size is far below the
  // limit, so it is the ratio to the compressed size that has it refused.
  ZipBuilder()
      .add("assets/outer/lang/en_us.json", R"({"k": "0"})")
      .add(stored("META-INF/jarjar/inner.jar", inner))
      .add(stored("META-INF/jarjar/damaged.jar", "not a zip"))
      .add(encrypted)
      .add(huge)
      .add("META-INF/jarjar/bomb.jar", std::string(1 << 20, '\0'))
      .write(jar_at(0, "outer.jar"));
  // Gives inner a second time, in a jar searched later, so that the two settings lead to different
  // texts for it.
  ZipBuilder().add("assets/inner/lang/en_us.json", R"({"k": "later"})").write(jar_at(1, "later.jar"));

  for (bool nested : {true, false}) {
    SCOPED_TRACE(nested);
    logs.clear();
    ScanOptions options = ScanOptions::from(default_settings());
    options.scan_nested_jars = nested;
    std::vector<std::pair<int, int>> progress;
    DataAggregator agg(mods, {}, options);
    ModScanResult r = agg._aggregate_from_mods([&](int k, int n) { progress.emplace_back(k, n); });
    // Progress counts the files in the mods folder, 2 in both settings; jars found inside them do
    // not change the total.
    EXPECT_EQ(progress, (std::vector<std::pair<int, int>>{{1, 2}, {2, 2}}));
    EXPECT_EQ(r.english.at("outer").at("k"), Value("0"));
    const auto warnings = logs.messages("WARNING");
    if (!nested) {
      // With nesting off the jar inside outer.jar is not opened, so later.jar is the first to
      // claim inner.
      EXPECT_EQ(names_of(r.formats), (std::vector<std::string>{"outer", "inner"}));
      EXPECT_EQ(r.english.at("inner").at("k"), Value("later"));
      EXPECT_TRUE(warnings.empty());
      continue;
    }
    // l4 is missing without any message: the limit on depth is not reported, and the four warnings
    // below belong to the four bad jars.
    EXPECT_EQ(names_of(r.formats), (std::vector<std::string>{"outer", "inner", "deeper", "l3"}));
    EXPECT_EQ(r.english.at("inner").at("k"), Value("1"));
    EXPECT_EQ(r.english.at("l3").at("k"), Value("3"));
    EXPECT_TRUE(logs.has("INFO", "在 outer.jar!/META-INF/jarjar/inner.jar!/META-INF/jars/lib/deeper.jar 中检测到 "
                                 "'deeper' 的 .json 语言文件。"));
    const std::string skip = "无法读取嵌套的JAR文件，已跳过: outer.jar!/META-INF/jarjar/";
    ASSERT_EQ(warnings.size(), 4u) << ::testing::PrintToString(warnings);
    EXPECT_TRUE(warnings[0].starts_with(skip + "damaged.jar - 错误: ")) << warnings[0];
    EXPECT_TRUE(warnings[1].starts_with(skip + "encrypted.jar - 错误: ")) << warnings[1];
    // Both refusals give the size in their message, so a test on the text can tell the limit from
    // the ratio.
    EXPECT_TRUE(warnings[2].starts_with(skip + "huge.jar - 错误: 解压后大小 629145600 字节超过上限 512 MB"))
        << warnings[2];
    EXPECT_TRUE(warnings[3].starts_with(skip + "bomb.jar - 错误: 解压后大小 1048576 字节超过压缩后大小"))
        << warnings[3];
  }
}

// ----------------------------------------------------------------- reader ----

TEST(ZipReaderNames, Preparation) {
  // The second argument is the entry's UTF-8 flag, which decides between UTF-8 and code page 437.
  // Backslashes become slashes.
  EXPECT_EQ(prepare_entry_name("a\\b\\c.json", false), "a/b/c.json");
  // The length 11 carries the NUL into the string: 6 characters, the NUL and 4 after it.
  EXPECT_EQ(prepare_entry_name(std::string("a.json\0rest", 11), false), "a.json");
  // Five single bytes in code page 437: Ç, é, ß, the no-break space, and a control byte that stays
  // as it is.
  EXPECT_EQ(prepare_entry_name("\x80\x82\xE1\xFF\x01", false), "Çéß\xC2\xA0\x01");
  EXPECT_EQ(prepare_entry_name("caf\xC3\xA9", true), "café");
  // The same bytes as in the line above, without the flag: C3 and A9 are now two separate
  // characters.
  EXPECT_EQ(prepare_entry_name("caf\xC3\xA9", false), "caf├⌐");
  // No value means the name is refused; in a scan this ends the run, as the test with bad flagged
  // names shows.
  EXPECT_EQ(prepare_entry_name("caf\xE9", true), std::nullopt);
  EXPECT_EQ(prepare_entry_name(std::string("ok\0\xE9", 4), true), std::nullopt);
}

TEST(ZipReaderNames, EndRecordCheck) {
  TempDir d;
  std::string zip = ZipBuilder().add("a.txt", "a").bytes();
  varnel::testing::write_file(d / "plain.zip", zip);
  // An archive comment that itself holds the signature.
  std::string commented = zip;
  const std::string comment = std::string("PK\x05\x06", 4) + "comment";
  // The last two bytes of an end record hold the comment's length, low byte first. The comment has
  // 4 + 7 = 11 bytes, so setting the low byte is enough.
  commented[commented.size() - 2] = static_cast<char>(comment.size());
  commented += comment;
  varnel::testing::write_file(d / "commented.zip", commented);
  varnel::testing::write_file(d / "empty.zip", "");
  // Longer than an end record, so it is turned down for lack of the signature and not for its
  // size.
  varnel::testing::write_file(d / "text.zip", std::string(100, 'x'));
  fs::create_directories(d / "dir.zip");
  EXPECT_TRUE(has_zip_end_record(d / "plain.zip"));
  EXPECT_TRUE(has_zip_end_record(d / "commented.zip"));
  EXPECT_FALSE(has_zip_end_record(d / "empty.zip"));
  EXPECT_FALSE(has_zip_end_record(d / "text.zip"));
  // A folder or a missing path gives false instead of an exception, so a caller need not test for
  // them first.
  EXPECT_FALSE(has_zip_end_record(d / "dir.zip"));
  EXPECT_FALSE(has_zip_end_record(d / "missing.zip"));

  // A search from the end meets the signature inside the comment first, with only 11 bytes left
  // there. The reader has to go on to the real record to find the one entry.
  ZipReader reader(d / "commented.zip");
  ASSERT_EQ(reader.entries().size(), 1u);
  EXPECT_EQ(reader.read(0).view(), "a");
}

namespace {

// Appends the lowest byte first, as ZIP fields are stored: put_le(out, 0x0001, 2) adds 01 00.
void put_le(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
// The reverse of put_le, starting from the highest byte. The cast to unsigned char keeps a byte of
// 0x80 or more from being extended with its sign. The caller must keep the range inside the
// string.
std::uint64_t get_le(const std::string& b, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}

// The same archive in ZIP64 form: every local-header offset moved into a
// ZIP64 extra field, and a ZIP64 end record with its locator.
std::string to_zip64(const std::string& zip) {
  // Right only for an archive without a comment, where the end record is the last 22 bytes. At 10
  // it holds the number of entries, at 16 the start of the directory.
  const std::size_t eocd = zip.size() - 22;
  const std::size_t count = get_le(zip, eocd + 10, 2);
  const std::size_t cd_offset = get_le(zip, eocd + 16, 4);
  // Local headers and data are copied unchanged and stay where they were, so the offsets read from
  // the old directory remain true.
  std::string out = zip.substr(0, cd_offset);
  std::size_t pos = cd_offset;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t name = get_le(zip, pos + 28, 2), extra = get_le(zip, pos + 30, 2),
                      comment = get_le(zip, pos + 32, 2);
    std::string header = zip.substr(pos, 46);
    const std::uint64_t offset = get_le(zip, pos + 42, 4);
    // All ones in this field tell a reader to take the value from the ZIP64 extra field instead.
    for (int b = 0; b < 4; ++b) header[42 + b] = '\xFF';
    // An extra field that was already there is kept; the new one follows it with its id, its data
    // size of 8 and the offset, 12 bytes in all.
    std::string new_extra = zip.substr(pos + 46 + name, extra);
    put_le(new_extra, 0x0001, 2);
    put_le(new_extra, 8, 2);
    put_le(new_extra, offset, 8);
    // The header's extra length must grow with the field, or a reader would look for the next
    // header 12 bytes too early.
    header[30] = static_cast<char>(new_extra.size() & 0xFF);
    header[31] = static_cast<char>(new_extra.size() >> 8);
    out += header + zip.substr(pos + 46, name) + new_extra + zip.substr(pos + 46 + name + extra, comment);
    // Steps through the old directory, so it uses the lengths read there and not the new extra
    // size.
    pos += 46 + name + extra + comment;
  }
  // Taken from the new text, where the directory is 12 bytes larger for each entry than in the old
  // one.
  const std::size_t cd_size = out.size() - cd_offset;
  // Noted before anything more is appended, because the locator has to point to the start of the
  // ZIP64 end record.
  const std::size_t z64 = out.size();
  put_le(out, 0x06064b50, 4);
  // The fields after this one take 2 + 2 + 4 + 4 + 8 + 8 + 8 + 8 = 44 bytes.
  put_le(out, 44, 8);    // size of the rest of this record
  put_le(out, 45, 2);    // made by
  put_le(out, 45, 2);    // needed
  put_le(out, 0, 4);
  put_le(out, 0, 4);
  put_le(out, count, 8);
  put_le(out, count, 8);
  put_le(out, cd_size, 8);
  put_le(out, cd_offset, 8);
  // The locator: signature, disk number, position of the ZIP64 end record and number of disks.
  put_le(out, 0x07064b50, 4);
  put_le(out, 0, 4);
  put_le(out, z64, 8);
  put_le(out, 1, 4);
  // The ordinary end record still has to close the file. Its counts, size and offset are all ones,
  // which sends the reader to the ZIP64 record.
  put_le(out, 0x06054b50, 4);
  put_le(out, 0, 4);
  put_le(out, 0xFFFF, 2);
  put_le(out, 0xFFFF, 2);
  put_le(out, 0xFFFFFFFF, 4);
  put_le(out, 0xFFFFFFFF, 4);
  put_le(out, 0, 2);
  return out;
}

}  // namespace

TEST(ZipReaderNames, Zip64DirectoryReads) {
  TempDir d;
  // The class file comes first, so the language file has an offset other than 0 and is found only
  // if the ZIP64 value is used.
  const std::string zip = ZipBuilder()
                              .add("com/x/A.class", kClassBytes)
                              .add("assets/x/lang/en_us.json", R"({"k": "zip64"})")
                              .bytes();
  varnel::testing::write_file(d / "mods" / "big.jar", to_zip64(zip));
  LogCapture logs;
  ModScanResult r = DataAggregator(d / "mods", {})._aggregate_from_mods();
  EXPECT_TRUE(logs.messages("ERROR").empty()) << ::testing::PrintToString(logs.texts());
  ASSERT_NE(r.english.find("x"), nullptr);
  EXPECT_EQ(r.english.at("x").at("k"), Value("zip64"));
}

TEST(ZipReaderRobustness, EveryDamagedByteIsHandled) {
  // Each byte of a small jar in turn is spoiled; every outcome must be one
  // the stage knows: a result, a logged failure, or a refused entry.
  const std::string good = ZipBuilder()
                               .add("assets/x/lang/en_us.json", R"({"k": "v", "k2": "v2"})")
                               .add(entry("assets/x/lang/zh_cn.lang", "k=中\n", ZipFault::kNone, ZipMethod::kStore))
                               .add(entry("assets/y/lang/en_us.json", R"({"a": "b"})", ZipFault::kNone, ZipMethod::kLzma))
                               .add("com/x/A.class", "class")
                               .bytes();
  TempDir d;
  LogCapture logs;
  int refused = 0;
  // The three masks turn over all bits, the highest bit or the lowest bit, and take turns by
  // position. None is 0, so the XOR changes the byte in each round.
  const unsigned char flips[] = {0xFF, 0x80, 0x01};
  for (std::size_t i = 0; i < good.size(); ++i) {
    std::string bad = good;
    bad[i] = static_cast<char>(static_cast<unsigned char>(bad[i]) ^ flips[i % 3]);
    varnel::testing::write_file(d / "mods" / "a.jar", bad);
    try {
      // The same file serves as mod jar and as community pack, so both stages meet the damage.
      // Only ZipUnsupportedError is caught; another exception would fail the test.
      DataAggregator(d / "mods", {d / "mods" / "a.jar"}).run();
    } catch (const ZipUnsupportedError&) {
      ++refused;
    }
  }
  // Some flips hit the flags (encryption, UTF-8) or the method; most do not.
  EXPECT_GT(refused, 0);
  EXPECT_LT(refused, static_cast<int>(good.size()));
}

// ------------------------------------------------------------ parallel ----

namespace {

// Makes the archive with index 0 finish reading only after every other one
// (indices 1 to `last`) has, and records the order in which reading finished.
// Waiting for all of them, not just the last, keeps the order fixed however
// slowly the other archives are read (sanitizer builds, a loaded machine).
class LateFirstArchive {
 public:
  // last is the highest index and so also the number of archives other than index 0, which is what
  // the wait counts.
  explicit LateFirstArchive(std::size_t last) : last_(last) {}

  // Called as archives finish reading, possibly from several threads at once. The wait releases
  // the mutex, so the others can enter and record themselves; it needs at least one more thread
  // than the one it blocks.
  void operator()(std::size_t index) {
    std::unique_lock lock(mutex_);
    if (index == 0) {
      // Bounded, so a pool that cannot run the others cannot hang the test;
      // the order check below then fails instead.
      changed_.wait_for(lock, std::chrono::seconds(30), [&] { return finished_.size() == last_; });
    }
    // Index 0 is added only after the wait, so during it finished_ holds the other archives alone.
    finished_.push_back(index);
    changed_.notify_all();
  }

  // Returns a copy made under the lock, so the caller's list cannot change while it is being read.
  std::vector<std::size_t> finished() {
    std::lock_guard lock(mutex_);
    return finished_;
  }

 private:
  std::size_t last_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::size_t> finished_;
};

}  // namespace

TEST_F(AggregatorTest, ArchivesReadOutOfOrderAreMergedInSearchOrder) {
  // Stops the reading of b.jar at its last entry, to check that an archive's error also lands in
  // its right place in the log.
  ZipEntry mismatch = entry("assets/z/lang/en_us.lang", "k=z\n");
  mismatch.local_name = "assets/z/lang/en_us.lanX";
  ZipBuilder()
      .add("assets/x/lang/en_us.json", R"({"k": "A"})")
      .add("assets/x/lang/zh_cn.json", R"({"k": "甲", "j": "乙"})")
      .add("assets/bad/lang/en_us.json", R"({"k": )")
      .write(jar_at(0, "a.jar"));
  ZipBuilder()
      .add("assets/x/lang/zh_cn.lang", "k=不读\n")
      .add("assets/y/lang/en_us.lang", "k=Y\n")
      .add(mismatch)
      .add("assets/x/lang/en_us.json", R"({"k": "B"})")
      .write(jar_at(1, "b.jar"));
  ZipBuilder()
      .add("assets/x/lang/zh_cn.json", R"({"k": "丙"})")
      .add("assets/y/lang/en_us.json", R"({"k": "not read"})")
      .add("assets/w/lang/en_us.json", R"({"k": "W"})")
      .write(jar_at(2, "c.jar"));

  // One archive after the other: the reference.
  DataAggregator one_by_one(mods, {}, first_english_only());
  // One thread reads the archives in turn, so this run's tables, progress and log define what the
  // parallel run has to match.
  one_by_one.scan_threads = 1;
  std::vector<std::pair<int, int>> reference_progress;
  ModScanResult reference = one_by_one._aggregate_from_mods([&](int k, int n) { reference_progress.emplace_back(k, n); });
  const auto reference_log = logs.texts();
  logs.clear();

  DataAggregator parallel(mods, {}, first_english_only());
  // One thread for each archive. With a single one the wait for the others could end only by its
  // time limit.
  parallel.scan_threads = 3;
  LateFirstArchive late(2);
  // Passed by reference: the object holds a mutex and cannot be copied, and the test needs the
  // list recorded in this very object. It must outlive the call below.
  parallel.on_archive_read = std::ref(late);
  std::vector<std::pair<int, int>> progress;
  ModScanResult r = parallel._aggregate_from_mods([&](int k, int n) { progress.emplace_back(k, n); });
  // Confirms that the reading really finished out of order; otherwise the comparisons below would
  // prove nothing about merging.
  EXPECT_EQ(late.finished().back(), 0u) << "a.jar was not the last one read";

  EXPECT_EQ(logs.texts(), reference_log);
  EXPECT_EQ(progress, reference_progress);
  EXPECT_EQ(progress, (std::vector<std::pair<int, int>>{{1, 3}, {2, 3}, {3, 3}}));
  EXPECT_EQ(r.english, reference.english);
  EXPECT_EQ(r.chinese, reference.chinese);
  EXPECT_EQ(r.formats, reference.formats);

  // From a.jar x and bad, from b.jar y and z, from c.jar w. b.jar's JSON file for x and c.jar's
  // for y meet namespaces that are already claimed.
  EXPECT_EQ(names_of(r.formats), (std::vector<std::string>{"x", "bad", "y", "z", "w"}));
  EXPECT_EQ(r.english.at("x").at("k"), Value("A"));
  EXPECT_EQ(r.english.at("y").at("k"), Value("Y"));
  EXPECT_EQ(keys_of(r.chinese.at("x")), (std::vector<std::string>{"k", "j"}));
  // a.jar gives k and j, the .lang file in b.jar is skipped because x is "json", and c.jar
  // replaces k. That leaves the 2 Chinese entries of the closing line.
  EXPECT_EQ(r.chinese.at("x").at("k"), Value("丙"));
  const auto lines = logs.texts();
  const std::vector<std::string> expected_prefixes = {
      scan_line(),
      "INFO 在 a.jar 中检测到 'x' 的 .json 语言文件。",
      "INFO 在 a.jar 中检测到 'bad' 的 .json 语言文件。",
      "WARNING 解析 en_us.json 失败: assets/bad/lang/en_us.json - JSON 格式错误",
      "INFO 在 b.jar 中检测到 'y' 的 .lang 语言文件。",
      "INFO 在 b.jar 中检测到 'z' 的 .lang 语言文件。",
      "ERROR 无法读取JAR文件: b.jar - 错误: 条目 assets/z/lang/en_us.lang 的本地文件头中的文件名与目录不一致",
      "INFO 在 c.jar 中检测到 'w' 的 .json 语言文件。",
      "INFO 从Mods聚合完成。共 3 个命名空间, 英文条目: 3, 中文条目: 2",
  };
  ASSERT_EQ(lines.size(), expected_prefixes.size()) << ::testing::PrintToString(lines);
  for (std::size_t i = 0; i < lines.size(); ++i)
    EXPECT_TRUE(lines[i].starts_with(expected_prefixes[i])) << lines[i] << "\nexpected: " << expected_prefixes[i];
}

TEST_F(AggregatorTest, PacksReadOutOfOrderAreMergedBottomFirst) {
  // All three packs share k, so the winner shows the merge order, and each has one key of its own,
  // so the key order shows it again.
  ZipBuilder().add("assets/a/lang/zh_cn.json", R"({"k": "A", "a": "a"})").write(dir / "A.zip");
  ZipBuilder()
      .add("assets/b/lang/zh_cn.json", R"({"k": "B", "b": "b"})")
      .add(entry("assets/b2/lang/zh_cn.json", R"({"k": "坏"})", ZipFault::kBadCrc))
      .write(dir / "B.zip");
  ZipBuilder().add("assets/c/lang/zh_cn.json", R"({"k": "C", "c": "c"})").write(dir / "C.zip");

  DataAggregator parallel(mods, {dir / "A.zip", dir / "B.zip", dir / "C.zip"});
  parallel.scan_threads = 3;
  LateFirstArchive late(2);  // C.zip, read first in the merge, finishes last
  parallel.on_archive_read = std::ref(late);
  LangDict pack = parallel._aggregate_from_zips();
  EXPECT_EQ(late.finished().back(), 0u);
  EXPECT_EQ(pack.at("k"), Value("A"));
  // k was inserted by C.zip and keeps first place through two replacements; then come the packs'
  // own keys from the bottom up.
  EXPECT_EQ(keys_of(pack), (std::vector<std::string>{"k", "c", "b", "a"}));
  // The warning for B.zip's damaged file stands between B's two lines, although B was read before
  // C had finished: the lines follow the merge, not the reading.
  EXPECT_EQ(logs.texts(), (std::vector<std::string>{
                              "INFO 正在读取社区汉化包 (优先级高): C.zip",
                              "INFO 从 C.zip 加载了 2 条汉化。",
                              "INFO 正在读取社区汉化包 (优先级高): B.zip",
                              "WARNING 解析ZIP中的 assets/b2/lang/zh_cn.json 失败: 读取数据失败: CRC 校验失败",
                              "INFO 从 B.zip 加载了 2 条汉化。",
                              "INFO 正在读取社区汉化包 (优先级高): A.zip",
                              "INFO 从 A.zip 加载了 2 条汉化。",
                              "INFO 从所有社区汉化包中聚合完成，共 4 条独立汉化。",
                          }));
}
