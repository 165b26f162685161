// Every seed of the fuzz targets and every input a fuzz run ever found,
// replayed through the targets' own checks (fuzz/fuzz_checks.h) in the normal
// test suite, so that a fixed finding stays fixed in every build, the
// sanitizer build included.
#include "fuzz_checks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"

namespace fs = std::filesystem;
using varnel::testing::read_file;

namespace {

struct Target {
  const char* name;
  bool (*check)(std::string_view);
};

const Target kTargets[] = {
    {"json", varnel::fuzz::check_json},
    {"dot_lang", varnel::fuzz::check_dot_lang},
    {"lang_table", varnel::fuzz::check_lang_table},
    {"lenient", varnel::fuzz::check_lenient},
    {"zip", varnel::fuzz::check_zip},
    {"snbt", varnel::fuzz::check_snbt},
    {"quest_text", varnel::fuzz::check_quest_text},
    {"guideme_page", varnel::fuzz::check_guideme_page},
    {"patchouli_file", varnel::fuzz::check_patchouli_file},
    {"kubejs_script", varnel::fuzz::check_kubejs_script},
    {"menu_dictionary", varnel::fuzz::check_menu_dictionary},
};

std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  if (!fs::is_directory(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file()) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// The seeds are valid files: each is read in full, without any error.
TEST(FuzzInputs, SeedsReadWithoutError) {
  for (const Target& t : kTargets) {
    const auto files = files_in(fs::path(VARNEL_FUZZ_SEEDS) / t.name);
    EXPECT_GE(files.size(), 3u) << t.name;
    for (const fs::path& f : files) EXPECT_TRUE(t.check(read_file(f))) << f;
  }
}

// A finding's input may be refused by the reader, but cleanly: no other
// exception, no broken round trip, nothing for the sanitizers.
TEST(FuzzInputs, PastFindingsHaveACleanOutcome) {
  std::size_t count = 0;
  for (const Target& t : kTargets) {
    for (const fs::path& f : files_in(fs::path(VARNEL_FUZZ_FINDINGS) / t.name)) {
      EXPECT_NO_THROW(t.check(read_file(f))) << f;
      ++count;
    }
  }
  EXPECT_GT(count, 0u) << "no findings under " << VARNEL_FUZZ_FINDINGS;
}
