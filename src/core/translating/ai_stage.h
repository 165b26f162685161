// Stage 3 of a run: the queued English texts are translated by the AI service
// in batches on a pool of worker threads, and the answers are written over the
// English placeholders of the final tables.
//
//   queue -> dedupe -> memory -> batches -> pool -> results in completion
//   order (each successful batch committed to the memory at once) -> fill-back
//
// Identical English texts are sent once and their answer fills every queued
// key that holds them. Texts found in the translation memory are not sent.
//
// The stage reads its settings once into AiStageOptions, reports progress on
// the calling (workflow) thread only, and hands back what became of every
// queued text (AiStageResult), so the caller can sum up the run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/run_options.h"
#include "core/types.h"
#include "services/ai/batch_translator.h"
#include "services/ai/cancel_token.h"
#include "services/translation_memory.h"

namespace varnel {

// The stage's settings, filled from the program's settings (from()); every
// value comes from the settings table, so the stage runs what the window and
// varnel-cli configure.
struct AiStageOptions {
  std::vector<std::string> api_keys;         // in rotation order; empty: no AI translation
  std::optional<std::string> api_endpoint;   // absent: the official endpoint
  std::size_t batch_size = 0;                // texts per request, at least 1
  // Characters of English per request: a batch holds at most batch_size
  // texts and at most this many characters; a longer text goes alone. 0: no bound.
  std::size_t max_batch_chars = 0;
  std::size_t max_threads = 0;               // worker threads, at least 1
  std::string model;
  std::string prompt;                        // template with {input_texts}
  int max_retries = 0;                       // attempts per batch; 0 = no limit
  double retry_interval = 0;                 // seconds after a failed attempt
  bool use_grounding = false;
  bool check_format_codes = false;           // answers must keep the English's format codes
  double max_rate_limit_wait = 0;            // longest server-named wait after a 429/503, seconds
  double requests_per_minute = 0;            // spacing of all requests of the run; 0 = none
  // Each batch carries the glossary terms its texts mention (at most
  // glossary_max_terms), and names are sent before the other texts.
  bool use_glossary = false;
  std::size_t glossary_max_terms = 0;
  TranslationMemoryMode memory_mode = TranslationMemoryMode::off;
  std::filesystem::path memory_path;

  // The batch size adapts to the model's output limit (see BatchSizer):
  // a batch of batch_size texts goes out in parts of the learned size.
  //
  // A model server on this computer or the local network takes no key: with
  // no key and such an endpoint, api_keys holds one empty key (sent as no
  // Authorization header). Throws SettingsError for an unknown memory mode,
  // or a batch size or thread count below 1 (only when texts are queued and
  // a key is given, so a run that translates nothing never fails on them).
  static AiStageOptions from(const Settings& settings, bool texts_queued = true);
};


struct AiStageResult {
  // One per queued item, in queue order.
  std::vector<AiOutcome> outcomes;
  std::size_t memory_hits = 0;       // items filled from the translation memory
  std::size_t texts_queued = 0;      // distinct texts left to send after the memory
  std::size_t batches_queued = 0;    // the batches they were cut into
  std::size_t texts_sent = 0;        // of those, texts that went out in at least one request
  std::size_t batches = 0;           // batches that went out in at least one request
  std::size_t from_memory = 0;       // items whose text the memory changed
  std::size_t translated_by_ai = 0;  // items whose text the AI service changed
  std::size_t requests_sent = 0;     // HTTP requests to the service, retries included
  std::size_t requests_retried = 0;  // of those, second and later attempts of a batch
  // The stage stopped sending early: every key's daily quota was used up or
  // every key was rejected, the service does not know the model, or a
  // setting (endpoint, prompt) cannot work (the ERROR line says which).
  bool stopped_early = false;
  // Why, in a short sentence for the status line; empty when it did not stop.
  std::string stop_reason;
  // The run was asked to stop (stop button, Ctrl+C) while the stage worked.
  bool stopped_on_request = false;
  // The glossary at work: batches that carried terms, names the AI service
  // (or the memory, from an earlier run) translated that joined it.
  std::size_t glossary_batches = 0;
  std::size_t ai_names_added = 0;
  // Parts of batches sent again as two halves after an answer was cut off.
  std::size_t halvings = 0;
  // The batch size learned from answers cut off at the model's output limit:
  // what the last requests started with; 0 when no answer was cut off.
  std::size_t learned_batch_size = 0;
};

// The number of texts a request starts with, learned from the model's
// answers: the configured batch size until an answer is cut off at the
// model's output limit; then the most texts an answer held whole below the
// fewest that were cut off, growing back by a tenth (at least one text)
// after each answer that held a whole request, never to a size seen cut off.
// Safe to use from many threads.
class BatchSizer {
 public:
  explicit BatchSizer(std::size_t configured) : configured_(configured), size_(configured) {}
  std::size_t size() const;
  // What one batch showed: the most texts an answer held whole and the
  // fewest whose answer was cut off (0: none).
  void learn(std::size_t largest_fit, std::size_t smallest_cut);
  // The learned size; 0 while no answer was cut off.
  std::size_t learned() const;

 private:
  mutable std::mutex mutex_;
  const std::size_t configured_;
  std::size_t size_;
  std::size_t smallest_cut_ = 0;  // 0: none seen
  std::size_t largest_fit_ = 0;   // below smallest_cut_
};

class Glossary;
class ContentQueue;

// Makes the run's translator from the stage's options. The default makes an
// OpenAiCompatibleClient with the options' keys, endpoint and rate limits; tests
// make one that scripts outcomes (batches out of order, failures, stops).
using BatchTranslatorFactory = std::function<std::unique_ptr<ai::BatchTranslator>(const AiStageOptions&)>;

class AiStage {
 public:
  // report: the stage's progress through its own work (0 to 1).
  // make_translator: empty makes the real client.
  // cancel: tripping it stops the stage: no batch starts any more, requests
  // in flight get the token's grace (their answers are kept in the memory),
  // and what was not translated keeps its English (stopped_early and
  // stopped_on_request, with an empty stop_reason and no ERROR line: whoever
  // tripped the token says so). Empty: the stage cannot be stopped.
  AiStage(AiStageOptions options, StageProgress report, BatchTranslatorFactory make_translator = nullptr,
          std::shared_ptr<ai::CancelToken> cancel = nullptr);

  // The run's glossary (trusted and user terms); with use_glossary the stage
  // adds the names it translates to it. Must outlive run().
  void set_glossary(Glossary* glossary) { glossary_ = glossary; }

  // Translates the queued items and writes each answer into final_lookup
  // (every queued key already holds its English text there). Skips the
  // service, with the report ("阶段 3/4: 跳过AI翻译", 95), when nothing is
  // queued, everything came from the memory or no key is given (the memory
  // is used without keys too). Throws for errors that end the run (the
  // translator refusing its keys); a failing batch only keeps its English, a
  // memory that cannot be used only costs its savings (WARNING).
  // A used-up daily quota or an unknown model stops the stage: no further
  // batch is sent, the batches in flight finish (and are kept in the
  // memory), and what was not translated keeps its English (stopped_early).
  //
  // Items of the content sources (guide-book texts, quest lines) go back to
  // `content`, the queue they view: their answers and outcomes, by handle.
  AiStageResult run(const std::vector<AiItem>& items, NamespaceDicts& final_lookup,
                    ContentQueue* content = nullptr);

 private:
  struct Queue;  // the distinct texts of a run and what became of them
  struct Batch;  // positions in the queue's texts
  // The steps of run(), in this order.
  Queue dedupe_and_look_up(const std::vector<AiItem>& items, const ContentQueue* content);
  std::vector<Batch> make_batches(const Queue& queue, const std::vector<std::size_t>& texts) const;
  void send(Queue& queue, std::vector<Batch>& names, std::vector<Batch>& rest, AiStageResult& result);
  void write_back(const std::vector<AiItem>& items, Queue& queue, NamespaceDicts& final_lookup,
                  ContentQueue* content, AiStageResult& result);

  void report(const std::string& message, double fraction) const;
  void open_memory();
  // Looks the texts up; nothing found when the memory is off or fails.
  std::vector<std::optional<std::string>> look_up(const std::vector<std::string_view>& texts);
  // Commits one successful batch; a failure turns the memory off for the run.
  void remember(std::vector<std::pair<std::string, std::string>> entries, const TranslationOrigin& origin);

  AiStageOptions options_;
  StageProgress report_;
  BatchTranslatorFactory make_translator_;
  std::shared_ptr<ai::CancelToken> cancel_;
  std::unique_ptr<TranslationMemory> memory_;
  Glossary* glossary_ = nullptr;
};

}  // namespace varnel
