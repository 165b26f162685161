#include "utils/zip_writer.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/reading/zip_reader.h"
#include "test_support.h"

namespace varnel {
namespace {

std::string random_bytes(std::size_t n) {
  std::mt19937 gen(7);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

// What the writer makes, read back by the reader the scan uses: names, order
// and bytes; deflated when that is smaller, stored otherwise.
TEST(ZipWriter, ReadsBackThroughTheReader) {
  const std::vector<ZipFile> files = {
      {"assets/create/lang/zh_cn.json", "{\n    \"a\": \"甲\",\n    \"b\": \"乙乙乙乙乙乙乙乙乙乙乙乙乙\"\n}"},
      {"assets/汉字/lang/zh_cn.json", "{}"},
      {"empty.txt", ""},
      {"pack.png", random_bytes(4096)},
      {"pack.mcmeta", std::string(10000, 'x')},
  };
  const std::string bytes = zip_archive(files);
  const testing::TempDir dir;
  testing::write_file(dir / "pack.zip", bytes);
  ZipReader reader(dir / "pack.zip");
  ASSERT_EQ(reader.entries().size(), files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].name);
    const ZipEntryInfo& e = reader.entries()[i];
    EXPECT_EQ(e.name, files[i].name);
    EXPECT_EQ(reader.read(i).view(), files[i].bytes);
    if (files[i].name == "pack.png") EXPECT_EQ(e.method, 0);          // random bytes do not shrink
    if (files[i].name == "pack.mcmeta") EXPECT_EQ(e.method, 8);       // these do
    if (files[i].name == "pack.mcmeta") EXPECT_LT(e.compressed_size, 200u);
  }
  // The same files give the same bytes: no clock in the archive.
  EXPECT_EQ(zip_archive(files), bytes);
  EXPECT_EQ(zip_archive({}).size(), 22u);  // an empty archive is its end record
}

TEST(ZipWriter, RefusesWhatWouldNeedZip64OrHasNoName) {
  EXPECT_THROW(zip_archive({{"", "x"}}), ZipWriteError);
  EXPECT_THROW(zip_archive(std::vector<ZipFile>(0xffff, ZipFile{"a", ""})), ZipWriteError);
}

}  // namespace
}  // namespace varnel
