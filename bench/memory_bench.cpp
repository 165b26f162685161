// Times the translation memory at the size of a large modpack: looking up
// 100,000 queued texts (half of them stored) in a memory of 500,000 rows, and
// committing one batch of 50 translations.
//
//   memory_bench [--rows R] [--queued Q] [--dir DIR]
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "services/translation_memory.h"
#include "test_support.h"

using namespace varnel;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Texts shaped like language-file values of varying length.
std::string english(std::size_t i) {
  return "Item tooltip number " + std::to_string(i) + (i % 3 ? " with a longer description line" : "");
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t rows = 500000, queued = 100000;
  std::filesystem::path dir_arg;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--rows") rows = std::strtoull(argv[i + 1], nullptr, 10);
    else if (a == "--queued") queued = std::strtoull(argv[i + 1], nullptr, 10);
    else if (a == "--dir") dir_arg = argv[i + 1];
    else {
      std::fprintf(stderr, "usage: memory_bench [--rows R] [--queued Q] [--dir DIR]\n");
      return 2;
    }
  }
  testing::TempDir temp;
  const std::filesystem::path path = (dir_arg.empty() ? temp.path() : dir_arg) / "translation_memory.db";
  const TranslationOrigin origin{"bench-model", "https://example.com/v1", prompt_hash("{input_texts}")};

  auto memory = TranslationMemory::open(path);
  Clock::time_point start = Clock::now();
  constexpr std::size_t kChunk = 10000;
  for (std::size_t first = 0; first < rows; first += kChunk) {
    std::vector<std::pair<std::string, std::string>> entries;
    for (std::size_t i = first; i < std::min(rows, first + kChunk); ++i)
      entries.emplace_back(english(i), "物品提示 " + std::to_string(i));
    memory->store_batch(entries, origin);
  }
  const double fill = seconds_since(start);
  memory.reset();

  // Every other queued text is stored; the rest are new.
  std::vector<std::string> texts;
  texts.reserve(queued);
  for (std::size_t i = 0; i < queued; ++i) texts.push_back(i % 2 ? english(i * 2 % rows) : "New text " + std::to_string(i));

  const std::vector<std::string_view> views(texts.begin(), texts.end());

  // A fresh connection, as a run opens it, on a warm page cache.
  start = Clock::now();
  memory = TranslationMemory::open(path);
  const double open = seconds_since(start);
  start = Clock::now();
  const std::clock_t cpu_start = std::clock();
  const auto found = memory->lookup_many(views);
  const double lookup = seconds_since(start);
  // CPU time too: on a busy machine the wall time mostly measures the wait for a core.
  const double lookup_cpu = static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC;
  std::size_t hits = 0;
  for (const auto& f : found) hits += f ? 1 : 0;

  std::vector<std::pair<std::string, std::string>> batch;
  for (std::size_t i = 0; i < 50; ++i) batch.emplace_back("Fresh batch text " + std::to_string(i), "新文本");
  start = Clock::now();
  memory->store_batch(batch, origin);
  const double commit = seconds_since(start);

  std::printf("rows=%zu (filled in %.2f s, file %.1f MB) queued=%zu hits=%zu\n", memory->count(), fill,
              static_cast<double>(std::filesystem::file_size(path)) / 1e6, queued, hits);
  std::printf("open %.4f s, lookup_many %.3f s wall, %.3f s CPU (%.2f us per text), commit of one 50-text batch %.4f s\n",
              open, lookup, lookup_cpu, lookup * 1e6 / static_cast<double>(queued), commit);
  return 0;
}
