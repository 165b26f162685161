// Times the AI stage of a run against a loopback OpenAI-compatible server that
// answers every request after a fixed delay L. With N batches on T worker
// threads the ideal wall time is ceil(N/T) x L; the program prints the
// measured time and its ratio to that ideal.
//
// With --memory the run keeps a translation memory (a fresh file, so every
// text is still sent and every batch is committed as it arrives).
//
//   ai_stage_bench [--batches N] [--threads T] [--delay-ms L] [--batch-size S] [--memory]
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/orchestrator.h"
#include "fake_ai_server.h"
#include "test_support.h"
#include "utils/file_utils.h"
#include "utils/json.h"
#include "zip_builder.h"

using namespace varnel;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  int batches = 24, threads = 4, delay_ms = 200, batch_size = 50;
  bool memory = false;
  for (int i = 1; i < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--memory") {
      memory = true;
      --i;
      continue;
    }
    if (i + 1 >= argc) a = "--help";
    int v = a == "--help" ? 0 : std::atoi(argv[i + 1]);
    if (a == "--batches") batches = v;
    else if (a == "--threads") threads = v;
    else if (a == "--delay-ms") delay_ms = v;
    else if (a == "--batch-size") batch_size = v;
    else {
      std::fprintf(stderr,
                   "usage: ai_stage_bench [--batches N] [--threads T] [--delay-ms L] [--batch-size S] [--memory]\n");
      return 2;
    }
  }

  testing::TempDir dir;
  json::Object english;
  for (int i = 0; i < batches * batch_size; ++i)
    english.set("item.bench." + std::to_string(i), json::Value("English text number " + std::to_string(i)));
  testing::ZipBuilder()
      .add("assets/bench/lang/en_us.json", json::to_pretty_text(json::Value(std::move(english)), "\n"))
      .write(dir / "mods" / "bench.jar");

  testing::FakeAiServer server;
  server.set_handler(testing::FakeAiServer::translating([](const std::string& t) { return "译" + t; },
                                                        std::chrono::milliseconds(delay_ms)));

  RunOptions s;
  s.settings.mods_dir = path_text(dir / "mods");
  s.settings.output_dir = path_text(dir / "out");
  s.settings.api_keys = {"bench-key"};
  // The figures of earlier versions were taken without the glossary and the
  // character bound; kept so, so that they stay comparable.
  s.settings.use_glossary = false;
  s.settings.max_batch_chars = 0;
  s.settings.api_endpoint = server.base_url();
  s.settings.model = "bench-model";
  s.settings.prompt = "{input_texts}";
  s.settings.ai_batch_size = batch_size;
  s.settings.ai_max_threads = threads;
  s.settings.ai_retry_interval = 0;
  s.pack = PackSettings{};
  s.settings.translation_memory_mode = memory ? "reuse" : "off";
  s.settings.translation_memory_path = path_text(dir / "translation_memory.db");

  Clock::time_point stage3_start, stage3_end;
  double last = 0;
  Orchestrator o(std::move(s), [&](const std::string&, double p) {
    // From the end of stage 2 (the first report of 25; the memory's line follows at 25 too).
    if (p == 25 && last < 25) stage3_start = Clock::now();
    if (p > 25 && p <= 95) stage3_end = Clock::now();
    last = p;
  });
  if (!o.run_workflow().finished()) {
    std::fprintf(stderr, "the run failed\n");
    return 1;
  }
  const double measured = std::chrono::duration<double>(stage3_end - stage3_start).count();
  const double ideal = std::ceil(static_cast<double>(batches) / threads) * delay_ms / 1000.0;
  std::printf("batches=%d threads=%d delay=%dms batch_size=%d memory=%s\n", batches, threads, delay_ms, batch_size,
              memory ? "on" : "off");
  std::printf("AI stage: %.3f s, ideal ceil(N/T) x L = %.3f s, ratio %.3f\n", measured, ideal, measured / ideal);
  return 0;
}
