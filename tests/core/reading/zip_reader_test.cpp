/*
 * Builds ZIP archives with known content, and sometimes with a wrong size or header, then checks
 * what reading them gives. Archives are written to a temporary folder or kept as bytes, and go
 * through ZipReader directly, through DataAggregator, or through a whole Orchestrator run. A
 * damaged entry must raise ZipEntryDataError and leave its neighbours readable, while bytes that
 * are no archive raise ZipArchiveError. The decompression bomb runs in a child process, whose exit
 * code carries the verdict on warnings, pack and memory.
 */
#include "core/reading/zip_reader.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "core/reading/data_aggregator.h"
#include "core/orchestrator.h"
#include "log_capture.h"
#include "test_run_options.h"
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
using varnel::testing::ZipMethod;

namespace {

ZipEntry entry(std::string name, std::string data, ZipMethod method) {
  ZipEntry e;
  e.name = std::move(name);
  e.data = std::move(data);
  e.method = method;
  return e;
}

// A kB figure ("VmRSS", "VmHWM") of this process.
long status_kb(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // A line looks like "VmRSS:   1234 kB". The colon keeps a field from matching a longer name,
    // and stol skips the blanks and stops before the unit.
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// Starts counting the peak resident size afresh from the current size.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// json_table(2) gives {"k0": "text 0","k1": "text 1"}, so the length follows from the number of
// keys alone.
std::string json_table(int keys) {
  std::string s = "{";
  for (int i = 0; i < keys; ++i) s += (i ? ",\"k" : "\"k") + std::to_string(i) + "\": \"text " + std::to_string(i) + "\"";
  return s + "}";
}

// A whole run without AI over a Mods folder holding a good jar and a jar
// whose English file is a decompression bomb: 40 MiB of one byte declared as
// 80 bytes. Exits 0 when the bomb was refused as a damaged file, the good jar
// reached the pack, and the peak memory grew by far less than the bomb.
[[noreturn]] void run_bomb_and_exit(ZipMethod method) {
  // Declared outside the block because std::exit runs no destructors of locals: the inner block
  // must end first, so that the temporary folder is removed before the process exits.
  int code = 0;
  {
    TempDir dir;
    ZipBuilder().add("assets/good/lang/en_us.json", json_table(50)).write(dir / "mods" / "a-good.jar");
    {
      // The inner scope releases the 40 MiB source text before the baseline is taken; a copy still
      // held would blur the measurement.
      ZipEntry bomb = entry("assets/bomb/lang/en_us.json", std::string(40u << 20, 'a'), method);
      bomb.declared_size = 80;
      ZipBuilder().add("com/x/A.class", "class").add(std::move(bomb)).write(dir / "mods" / "b-bomb.jar");
    }
    LogCapture logs;
    RunOptions options = varnel::testing::test_run_options();
    options.settings.mods_dir = path_text(dir / "mods");
    options.settings.output_dir = path_text(dir / "out");
    options.pack = PackSettings{{"pack_format", json::Value(15)}};
    reset_peak_rss();
    // The baseline is the current size and the later figure is the peak. Without the reset just
    // before, the peak would still include building the bomb.
    const long before = status_kb("VmRSS");
    Orchestrator(options, [](const std::string&, double) {}).run_workflow();
    const long grown_kb = status_kb("VmHWM") - before;

    const std::string warning =
        "解析 en_us.json 失败: assets/bomb/lang/en_us.json - 读取数据失败: 数据长度与目录记录不符";
    if (!logs.has("WARNING", warning)) {
      std::cerr << "no warning for the bomb\n";
      code = 1;
    }
    if (!fs::exists(dir / "out" / "assets" / "good" / "lang" / "zh_cn.json")) {
      std::cerr << "the good jar is not in the pack\n";
      code = 1;
    }
    // The bound is 16 MiB against a bomb of 40 MiB, so unpacking it whole would exceed it. A
    // negative baseline means the figure could not be read, and counts as a failure.
    if (before < 0 || grown_kb > 16 * 1024) {
      std::cerr << "peak memory grew by " << grown_kb << " kB\n";
      code = 1;
    }
  }
  std::exit(code);
}

}  // namespace

TEST(ZipReaderBombs, RefusedAsDamagedWithBoundedMemory) {
  // This style runs the test binary anew for each child instead of continuing from a bare fork,
  // which suits a run that starts threads and measures its own memory.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_bomb_and_exit(ZipMethod::kDeflate), ::testing::ExitedWithCode(0), "") << "deflate";
  EXPECT_EXIT(run_bomb_and_exit(ZipMethod::kBzip2), ::testing::ExitedWithCode(0), "") << "bzip2";
}

TEST(ZipReaderLimits, DeclaredSizeAboveTheLimitIsRefusedBeforeReading) {
  TempDir d;
  ZipBuilder().add("a.json", json_table(200)).write(d / "a.zip");
  ZipReader reader(d / "a.zip");
  // The table of 200 keys is 3581 bytes long, so a limit of 3581 must still read and 3580 must
  // refuse: the limit itself is allowed.
  const std::uint64_t size = reader.entries()[0].uncompressed_size;
  EXPECT_EQ(reader.read(0, size).size(), size);
  try {
    reader.read(0, size - 1);
    ADD_FAILURE() << "no error";
  } catch (const ZipEntryDataError& e) {
    EXPECT_NE(std::string(e.what()).find("超过单个文件的上限"), std::string::npos) << e.what();
  }
}

TEST(ZipReaderLimits, DataThatDoesNotMatchItsDeclaredSizeIsDamaged) {
  const std::string data = json_table(30);
  for (ZipMethod method : {ZipMethod::kStore, ZipMethod::kDeflate, ZipMethod::kBzip2, ZipMethod::kLzma}) {
    // The text is 491 bytes long, so the wrong sizes include 490 and 492: being off by a single
    // byte either way already counts as damage.
    for (std::uint32_t declared : {0u, 1u, static_cast<std::uint32_t>(data.size() - 1),
                                   static_cast<std::uint32_t>(data.size() + 1), 100000u}) {
      ZipEntry e = entry("x.json", data, method);
      e.declared_size = declared;
      // The second entry uses the same method with its true size. Reading it through the same
      // reader after the failure shows that the damage stays with one entry.
      const std::string bytes = ZipBuilder().add(e).add(entry("ok.json", data, method)).bytes();
      ZipReader reader(bytes, "mem.zip");
      EXPECT_THROW(reader.read(0), ZipEntryDataError) << static_cast<int>(method) << " declared " << declared;
      EXPECT_EQ(reader.read(1).view(), data) << static_cast<int>(method);
    }
  }
}

TEST(ZipReaderLzma, EveryDictionarySizeReadsOrFailsCleanly) {
  // Whatever dictionary size the properties state, from 0 to 4 GiB - 1, the
  // entry reads (and no dictionary of gigabytes is allocated).
  const std::string data = json_table(3000);
  // 4095 and 4096 lie on either side of LZMA's smallest dictionary. The text has 60,781
  // characters, more than the four smallest values, so matches may reach farther back than the
  // stated size.
  for (std::uint32_t dict : {0u, 1u, 4095u, 4096u, 1u << 20, 0xFFFFFFFFu}) {
    for (bool marker : {true, false}) {
      ZipEntry e = entry("assets/x/lang/en_us.json", data, ZipMethod::kLzma);
      e.lzma_dict_size = dict;
      // With the marker the stream announces its own end; without it the decoder has to stop by
      // the entry's size.
      e.lzma_end_marker = marker;
      const std::string bytes = ZipBuilder().add(e).bytes();
      ZipReader reader(bytes, "mem.jar");
      EXPECT_EQ(reader.read(0).view(), data) << dict << " marker " << marker;
    }
  }
}

TEST(ZipReaderLzma, BadPropertiesAreADamagedEntryAndTheGoodJarStillCounts) {
  TempDir d;
  ZipBuilder().add("assets/good/lang/en_us.json", R"({"k": "good"})").write(d / "mods" / "a.jar");
  std::string bytes = ZipBuilder()
                          .add(entry("assets/props/lang/en_us.json", R"({"k": "v"})", ZipMethod::kLzma))
                          .add(entry("assets/size/lang/en_us.json", R"({"k": "v"})", ZipMethod::kLzma))
                          .bytes();
  // The first entry's lc/lp/pb byte beyond what LZMA allows; the second
  // entry's property-size field not 5.
  const std::size_t first = bytes.find("PK\x03\x04", 0) + 30 + std::string("assets/props/lang/en_us.json").size();
  // A local header has 30 fixed bytes, then the name. The LZMA data after it starts with two
  // version bytes and a two-byte property size, so the lc/lp/pb byte is at offset 4; its highest
  // valid value is 224.
  bytes[first + 4] = static_cast<char>(0xFF);
  // Searching from offset 4 skips the signature at the very start and so finds the second entry's
  // header.
  const std::size_t second = bytes.find("PK\x03\x04", 4) + 30 + std::string("assets/size/lang/en_us.json").size();
  bytes[second + 2] = 9;
  varnel::testing::write_file(d / "mods" / "b.jar", bytes);
  LogCapture logs;
  ModScanResult r = DataAggregator(d / "mods", {})._aggregate_from_mods();
  EXPECT_EQ(r.english.at("good").at("k"), json::Value("good"));
  // Comparing the whole list also proves that the good jar caused no warning and that the first
  // damaged entry did not end the reading of its jar.
  EXPECT_EQ(logs.messages("WARNING"),
            (std::vector<std::string>{
                "解析 en_us.json 失败: assets/props/lang/en_us.json - 读取数据失败: LZMA 属性无效",
                "解析 en_us.json 失败: assets/size/lang/en_us.json - 读取数据失败: LZMA 数据头无效",
            }));
  EXPECT_TRUE(logs.messages("ERROR").empty());
}

TEST(ZipReaderMemory, AnArchiveInMemoryReadsLikeTheSameFile) {
  const std::string inner = ZipBuilder()
                                .add("assets/in/lang/en_us.json", R"({"k": "inner"})")
                                .add(entry("caf\xC3\xA9\\x.lang", "k=v\n", ZipMethod::kBzip2))
                                .bytes();
  const std::string outer = ZipBuilder()
                                .add("META-INF/jarjar/inner.jar", inner, ZipMethod::kStore)
                                .add(entry("assets/out/lang/en_us.json", json_table(500), ZipMethod::kLzma))
                                .add_dir("assets/")
                                .bytes();
  TempDir d;
  varnel::testing::write_file(d / "outer.jar", outer);
  ZipReader from_file(d / "outer.jar");
  ZipReader from_memory(outer, "outer.jar");
  ASSERT_EQ(from_file.entries().size(), 3u);
  ASSERT_EQ(from_memory.entries().size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(from_file.entries()[i].name, from_memory.entries()[i].name);
    EXPECT_EQ(from_file.read(i).view(), from_memory.read(i).view());
  }
  EXPECT_TRUE(from_file.entries()[2].is_folder());

  // A jar inside a jar, read from the outer one's bytes without a file.
  ZipReader nested(from_file.read(0), "outer.jar!/META-INF/jarjar/inner.jar");
  ASSERT_EQ(nested.entries().size(), 2u);
  EXPECT_EQ(nested.entries()[1].name, "café/x.lang");
  EXPECT_EQ(nested.read(0).view(), R"({"k": "inner"})");
  EXPECT_EQ(nested.read(1).view(), "k=v\n");

  // What is not a ZIP archive fails the same way from memory.
  EXPECT_THROW(ZipReader(std::string_view("not a zip"), "x.jar"), ZipArchiveError);
  // The end-of-directory record takes at least 22 bytes, so losing the last 5 leaves it
  // incomplete.
  EXPECT_THROW(ZipReader(std::string_view(outer).substr(0, outer.size() - 5), "x.jar"), ZipArchiveError);
}
