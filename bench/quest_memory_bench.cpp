// Peak memory and time of a very large quest book through the quest source,
// as a run takes it: a generated lang/en_us.snbt of about N MB is read, cut
// into units and queued, given translations by handle (each English line in
// 【】, as an AI answer of about the same size would be) and written as
// zh_cn.snbt into the instance; the English file is also parsed and written back on
// its own and checked byte for byte.
//
//   quest_memory_bench [--mb N]   (default 50)
//
// The file is generated straight to disk, so that the peak (getrusage's
// maximum resident set, over the whole process) is the quest path's own.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>

#include "core/content/quests/quests_source.h"
#include "core/writing/instance_stage.h"
#include "test_support.h"
#include "utils/file_utils.h"
#include "utils/snbt.h"

using namespace varnel;
using Clock = std::chrono::steady_clock;

namespace {

double peak_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

double cpu_seconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

// A language file in the mod's style, written in pieces: per quest a title
// and a description of one to three lines of quest prose.
std::size_t write_lang_file(const std::filesystem::path& path, std::size_t target_bytes) {
  static const char* kWords[] = {"the", "machine", "&6Copper&r", "needs", "power", "from", "a", "generator",
                                 "and", "will", "process", "ores", "into", "dust", "faster", "than", "before"};
  constexpr std::size_t kWordCount = sizeof kWords / sizeof *kWords;
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  std::string chunk = "{\n";
  std::size_t total = 0;
  std::size_t seed = 1;
  const auto next = [&seed] { return seed = seed * 6364136223846793005ull + 1442695040888963407ull, seed >> 33; };
  for (std::size_t q = 0; total + chunk.size() < target_bytes; ++q) {
    char id[17];
    std::snprintf(id, sizeof id, "%016zX", q);
    chunk += "\tquest.";
    chunk += id;
    chunk += ".title: \"Quest ";
    chunk += std::to_string(q);
    chunk += "\"\n\tquest.";
    chunk += id;
    chunk += ".quest_desc: [\n";
    for (std::size_t line = 0, lines = 1 + next() % 3; line < lines; ++line) {
      chunk += "\t\t\"";
      for (std::size_t w = 0, words = 8 + next() % 20; w < words; ++w) {
        if (w > 0) chunk += ' ';
        chunk += kWords[next() % kWordCount];
      }
      chunk += ".\"\n";
    }
    chunk += "\t]\n";
    if (chunk.size() > (1u << 20)) {
      out << chunk;
      total += chunk.size();
      chunk.clear();
    }
  }
  chunk += "}\n";
  out << chunk;
  return total + chunk.size();
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mb = 50;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--mb") {
      mb = std::strtoull(argv[i + 1], nullptr, 10);
    } else {
      std::fprintf(stderr, "usage: quest_memory_bench [--mb N]\n");
      return 2;
    }
  }
  testing::TempDir dir;
  const std::filesystem::path file = dir / "config/ftbquests/quests/lang/en_us.snbt";
  const std::size_t bytes = write_lang_file(file, mb * 1000 * 1000);
  const double file_mb = static_cast<double>(bytes) / (1024.0 * 1024.0);
  const double start_mb = peak_mb();

  // The quest source: read, units queued, answers, the zh_cn file.
  Clock::time_point start = Clock::now();
  double cpu = cpu_seconds();
  std::size_t units = 0;
  {
    InstanceOptions options;
    options.dir = dir.path();
    InstanceStage stage(options);
    QuestsSource source(QuestOptions{});
    source.read_instance(stage);
    ContentQueue queue;
    source.queue_texts(queue);
    units = queue.size();
    for (ContentQueue::Handle h = 0; h < queue.size(); ++h) {
      const std::string answer = "【" + queue.text(h) + "】";
      queue.record(h, AiOutcome::translated, &answer);
    }
    source.take_answers(queue);
    source.write_instance(stage);
  }
  const double stage_peak = peak_mb();
  std::printf("quest source    %6.1f MB file, %zu units: %.2f s (%.2f s CPU), peak RSS %.0f MB = %.1f x the file "
              "(%.0f MB before)\n",
              file_mb, units, std::chrono::duration<double>(Clock::now() - start).count(), cpu_seconds() - cpu,
              stage_peak, stage_peak / file_mb, start_mb);

  // Parse and write back on their own.
  start = Clock::now();
  cpu = cpu_seconds();
  bool same = false;
  {
    const std::string text = read_whole_file(file);
    const snbt::Document doc = snbt::parse(text);
    same = snbt::write(doc) == text;
  }
  std::printf("parse + write   %6.1f MB file: %.2f s (%.2f s CPU), written back byte for byte: %s\n", file_mb,
              std::chrono::duration<double>(Clock::now() - start).count(), cpu_seconds() - cpu, same ? "yes" : "NO");
  return same ? 0 : 1;
}
