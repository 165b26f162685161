// The AI stage on a queue shaped like a real modpack's, against the loopback
// server: 23,000 distinct texts (median 21 characters, 529,000 in all), a
// third of them names, the other texts mentioning names now and then, and
// 3,000 names the mods already translate themselves. Sent once as earlier
// versions did (batches of 50, no character bound, no glossary) and once
// with the first start's settings (batches of 200 and at most 6,000
// characters, glossary and names first). Prints requests, seconds and the
// share of non-name texts whose batch carried a term they mention.
//
//   ai_queue_bench [--texts N] [--delay-ms L] [--threads T]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/deciding/glossary.h"
#include "core/orchestrator.h"
#include "fake_ai_server.h"
#include "test_support.h"
#include "utils/file_utils.h"
#include "utils/json.h"
#include "zip_builder.h"

using namespace varnel;
using Clock = std::chrono::steady_clock;

namespace {

// The queue's texts by role: queued_names and others are sent to the AI, while trusted_names
// already have a translation in the mod. make_shape fills it once, main writes it into a jar, and
// run uses it again to tell names from other texts in the recorded batches.
struct Shape {
  std::vector<std::string> queued_names, trusted_names, others;
};

std::string capitalised(std::string w) {
  // Needs a non-empty word that starts with a lower-case ASCII letter: "cogwheel" becomes
  // "Cogwheel".
  w[0] = static_cast<char>(w[0] - 'a' + 'A');
  return w;
}

// Every random choice draws from the one rng in a fixed order, so adding, removing or moving a
// draw changes all texts generated after it.
Shape make_shape(int texts, std::mt19937& rng) {
  static const char* kSyllables[] = {"an", "de", "site", "al", "loy", "bra", "ss", "cog", "wheel", "gear", "iron",
                                     "cop", "per", "zinc", "shaft", "belt", "tank", "pipe", "valve", "fan", "drill",
                                     "saw", "mix", "er", "press", "spout", "fun", "nel", "chute", "crank"};
  const auto word = [&](int syllables) {
    std::string w;
    for (int i = 0; i < syllables; ++i) w += kSyllables[rng() % std::size(kSyllables)];
    return w;
  };
  std::set<std::string> seen;
  // One set serves both name lists, so no name is both queued and already translated. A repeated
  // name is thrown away and drawn again.
  const auto name = [&]() {
    while (true) {
      const int words = 1 + static_cast<int>(rng() % 3);
      std::string n;
      for (int i = 0; i < words; ++i) n += (i ? " " : "") + capitalised(word(2 + static_cast<int>(rng() % 2)));
      if (seen.insert(n).second) return n;
    }
  };
  Shape s;
  // Integer division: 23,000 texts give 7,666 names, and the remaining 15,334 become others. The
  // 3,000 trusted names come on top of that total.
  const int names = texts / 3;
  for (int i = 0; i < names; ++i) s.queued_names.push_back(name());
  for (int i = 0; i < 3000; ++i) s.trusted_names.push_back(name());
  // Lengths: log-normal around a median of 21 characters.
  std::lognormal_distribution<double> length(std::log(21.0), 0.4);
  std::set<std::string> other_seen;
  while (static_cast<int>(s.others.size()) < texts - names) {
    // The target is a minimum, not an exact length: whole words are added until it is reached, so
    // a text can run past it, even past 400. The lower bound of 4 also means at least one word is
    // added to an empty text, which the pop_back below relies on.
    const std::size_t target = std::clamp<std::size_t>(static_cast<std::size_t>(length(rng)), 4, 400);
    std::string t;
    // Two texts in five mention a name the run knows.
    if (rng() % 5 < 2) {
      const auto& pool = rng() % 2 ? s.queued_names : s.trusted_names;
      // A long name can pass the target by itself. Nothing is added then, and the text ends in
      // "to" once its trailing space is removed.
      t = "Uses " + pool[rng() % pool.size()] + " to ";
    }
    while (t.size() < target) t += word(1 + static_cast<int>(rng() % 3)) + " ";
    t.pop_back();
    // A duplicate is dropped without being counted, so the loop goes on until the texts are
    // distinct and exactly as many as asked for. The set takes its copy before the text is moved
    // away.
    if (other_seen.insert(t).second) s.others.push_back(std::move(t));
  }
  return s;
}

// The result of one run. Texts that mention no name count in non_names too, so the share printed
// from these two figures is not limited to texts that could have matched.
struct Outcome {
  std::size_t requests = 0;
  double seconds = 0;
  std::size_t with_glossary = 0;  // non-name texts whose batch carried a term they mention
  std::size_t non_names = 0;
};

Outcome run(const testing::TempDir& dir, testing::FakeAiServer& server, const Shape& shape, bool new_defaults,
            int threads) {
  // Both runs share the server, so its log is emptied first; otherwise the second run would count
  // the first one's requests as well.
  server.clear_requests();
  RunOptions s;
  s.settings.mods_dir = path_text(dir / "mods");
  s.settings.output_dir = path_text(dir / (new_defaults ? "out-new" : "out-old"));
  s.settings.api_keys = {"bench-key"};
  // With the memory off, the second run cannot take answers the first one stored, and both have
  // the same texts to send.
  s.settings.translation_memory_mode = "off";
  s.settings.api_endpoint = server.base_url();
  s.settings.model = "bench";
  s.settings.prompt = "{input_texts}";
  s.settings.ai_max_threads = threads;
  s.settings.ai_retry_interval = 0;
  s.settings.write_report = false;
  s.pack = json::Object{{"pack_format", 15}};
  s.settings.ai_batch_size = new_defaults ? 200 : 50;
  s.settings.max_batch_chars = new_defaults ? 6000 : 0;
  s.settings.use_glossary = new_defaults;
  const auto start = Clock::now();
  Orchestrator o(s, [](const std::string&, double) {});
  o.run_workflow();
  Outcome out;
  // The clock stops before the recorded requests are parsed. The time covers the whole workflow,
  // including reading the jar and writing the output, not just the AI stage.
  out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const std::set<std::string> names(shape.queued_names.begin(), shape.queued_names.end());
  for (const testing::RecordedRequest& r : server.chat_requests()) {
    ++out.requests;
    // The batch's glossary, read back into a glossary of its own.
    Glossary batch_terms;
    const json::Value body = json::parse(r.body);
    for (const json::Value& m : body.as_object().at("messages").as_array()) {
      if (m.as_object().at("role").as_string() != "system") continue;
      std::string lines;
      const std::string& text = m.as_object().at("content").as_string();
      // Starts at the first line break, so the message's opening line is never read as a term. The
      // last line may lack a line break and then runs to the end of the text.
      for (std::size_t p = text.find('\n'); p != std::string::npos;) {
        const std::size_t next = text.find('\n', p + 1);
        std::string line = text.substr(p + 1, next == std::string::npos ? std::string::npos : next - p - 1);
        const std::size_t arrow = line.find(" → ");
        // The separator takes 5 bytes in UTF-8: two spaces and a three-byte arrow. "Copper → 铜"
        // thus becomes "Copper", a tab and "铜", the form handed to add_user_file.
        if (arrow != std::string::npos) lines += line.substr(0, arrow) + "\t" + line.substr(arrow + 5) + "\n";
        p = next;
      }
      batch_terms.add_user_file(lines, "batch");
    }
    for (const std::string& t : testing::FakeAiServer::batch_of(r)) {
      if (names.count(t)) continue;
      ++out.non_names;
      // Each text is looked up alone, against the terms of its own batch only, so a term sent with
      // a different batch does not count.
      if (!batch_terms.terms_for({t}, 1).empty()) ++out.with_glossary;
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int texts = 23000, delay_ms = 20, threads = 4;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const int v = std::atoi(argv[i + 1]);
    if (a == "--texts") texts = v;
    else if (a == "--delay-ms") delay_ms = v;
    else if (a == "--threads") threads = v;
    else {
      std::fprintf(stderr, "usage: ai_queue_bench [--texts N] [--delay-ms L] [--threads T]\n");
      return 2;
    }
  }
  // The fixed seed repeats the random sequence on each start, and both runs below use the same
  // shape.
  std::mt19937 rng(20261215);
  const Shape shape = make_shape(texts, rng);
  testing::TempDir dir;
  json::Object en, zh;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < shape.queued_names.size(); ++i) {
    en.set("item.bench.name" + std::to_string(i), shape.queued_names[i]);
    chars += shape.queued_names[i].size();
  }
  for (std::size_t i = 0; i < shape.trusted_names.size(); ++i) {
    en.set("block.bench.known" + std::to_string(i), shape.trusted_names[i]);
    // Having the same key in both language files is what marks these names as translated by the
    // mod. They are left out of chars, which counts only the texts to be sent.
    zh.set("block.bench.known" + std::to_string(i), "已译" + std::to_string(i));
  }
  for (std::size_t i = 0; i < shape.others.size(); ++i) {
    en.set("tooltip.bench.text" + std::to_string(i), shape.others[i]);
    chars += shape.others[i].size();
  }
  testing::ZipBuilder()
      .add("assets/bench/lang/en_us.json", json::to_compact_text(en))
      .add("assets/bench/lang/zh_cn.json", json::to_compact_text(zh))
      .write(dir / "mods" / "bench.jar");

  testing::FakeAiServer server;
  // The handler has to be in place before the first run, and both runs get the same delay per
  // answer.
  server.set_handler(testing::FakeAiServer::translating([](const std::string& t) { return "译" + t; },
                                                        std::chrono::milliseconds(delay_ms)));
  std::printf("queue: %d texts to send (%zu names, %zu others), %zu characters; %zu names translated by the mod;"
              " answers after %d ms, %d threads\n",
              texts, shape.queued_names.size(), shape.others.size(), chars, shape.trusted_names.size(), delay_ms,
              threads);
  const Outcome old_way = run(dir, server, shape, false, threads);
  const Outcome new_way = run(dir, server, shape, true, threads);
  std::printf("  batches of 50, no bound, no glossary:          %5zu requests, %6.2f s\n", old_way.requests,
              old_way.seconds);
  // With 23,000 texts, full batches of 50 make 460 requests and full batches of 200 make 115, a
  // ratio of 0.25; batches cut short by the character bound raise it. The max with 1 avoids
  // dividing by zero when nothing was sent.
  std::printf("  batches of 200 / 6,000 characters, glossary:   %5zu requests, %6.2f s  (%.2f of the requests)\n",
              new_way.requests, new_way.seconds,
              static_cast<double>(new_way.requests) / static_cast<double>(std::max<std::size_t>(old_way.requests, 1)));
  std::printf("  non-name texts whose batch carried a term they mention: %zu of %zu (%.1f%%)\n",
              new_way.with_glossary, new_way.non_names,
              100.0 * static_cast<double>(new_way.with_glossary) /
                  static_cast<double>(std::max<std::size_t>(new_way.non_names, 1)));
  return 0;
}
