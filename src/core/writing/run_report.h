// The coverage report of a run: for every namespace, where each text of the
// pack came from (the mod's own Chinese, the pack author's KubeJS Chinese, a
// community pack, the translation memory, the AI service) and why the rest
// stays English; the files that could not be read; the run's totals, stage
// times and AI requests; every content source's part (rendered alike from
// the form each source fills); with a game
// instance, the files written into it. The
// orchestrator fills it while the run works (nothing is scanned twice) and
// writes it beside pack.mcmeta as varnel-report.json and varnel-report.html.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/translating/ai_stage.h"
#include "core/content/coverage.h"
#include "core/reading/data_aggregator.h"
#include "core/deciding/decision_engine.h"
#include "core/types.h"

namespace varnel {

inline constexpr std::string_view kReportJsonName = "varnel-report.json";
inline constexpr std::string_view kReportHtmlName = "varnel-report.html";


// Keys of one namespace (or of the whole pack) by where their text came from.
// Every key is counted exactly once: keys = chinese() + english().
struct KeyCounts {
  std::size_t keys = 0;
  std::size_t from_mod_chinese = 0;
  std::size_t from_kubejs = 0;  // the instance's kubejs/assets/<ns>/lang/zh_cn.json
  std::size_t from_community = 0;
  std::size_t from_memory = 0;
  std::size_t from_ai = 0;
  // Staying English, by cause.
  std::size_t empty_text = 0;           // empty, whitespace alone or not a text: nothing to translate
  std::size_t no_ai_key = 0;            // queued, but the AI stage did not run without an API key
  std::size_t ai_batch_failed = 0;      // the batch failed or used up its attempts
  std::size_t format_check_failed = 0;  // the answer broke the format codes
  std::size_t ai_stopped = 0;           // the AI stage stopped early
  std::size_t ai_unchanged = 0;         // the service gave the English text back
  std::size_t ai_cut_off = 0;           // alone in its request, the answer still stopped at the model's limit

  std::size_t chinese() const { return from_mod_chinese + from_kubejs + from_community + from_memory + from_ai; }
  std::size_t english() const {
    return empty_text + no_ai_key + ai_batch_failed + format_check_failed + ai_stopped + ai_unchanged + ai_cut_off;
  }
  // Chinese share of the keys that have something to translate, 0..100;
  // 100 when there is nothing to translate at all.
  double percent_chinese() const;
  void add(const KeyCounts& other);
};

// The segments of a coverage bar in drawing order, with their colours; the
// page and the window draw the same bar.
struct CoverageSegment {
  const char* label;
  const char* colour;
};
inline constexpr std::size_t kCoverageSegmentCount = 7;
inline constexpr CoverageSegment kCoverageSegments[kCoverageSegmentCount] = {
    {"模组自带", "#2e7d32"}, {"KubeJS", "#00897b"}, {"社区汉化", "#1e88e5"}, {"翻译记忆", "#8e24aa"},
    {"AI 翻译", "#f9a825"},  {"未翻译", "#e53935"}, {"无需翻译", "#ced4da"},
};
// The keys of each segment: from_mod_chinese, from_kubejs, from_community,
// from_memory, from_ai, English for any cause but empty_text, empty_text.
std::array<std::size_t, kCoverageSegmentCount> segment_counts(const KeyCounts& counts);

struct NamespaceCoverage {
  std::string name;
  std::string format;                 // "json" or "lang"
  std::string english_archive;        // the archive whose English file claimed the namespace
  std::vector<std::string> archives;  // every archive with a language file read for it
  bool english_unreadable = false;    // its English file could not be read: no keys at all
  KeyCounts counts;
  std::size_t kubejs_english = 0;  // English keys from the instance's KubeJS files (replaced or added)
  std::size_t kubejs_changed = 0;  // of those, mod keys given new words: their old Chinese is not used
  std::size_t kubejs_chinese = 0;  // English keys whose Chinese is in the KubeJS zh_cn file
};

struct StageSeconds {
  double aggregation = 0;
  double decision = 0;
  double translation = 0;
  double building = 0;
};

struct RunReport {
  std::string generated_at;  // UTC, ISO 8601 ("2026-12-15T06:30:00Z")
  std::string mods_dir;
  std::string output_dir;
  std::vector<std::string> community_packs;  // the user's order, top first

  // One row per namespace claimed by an English file, in the pack's order.
  std::vector<NamespaceCoverage> namespaces;
  std::vector<UnreadableFile> unreadable_files;
  // Objects the instance's KubeJS startup scripts create, and how many of
  // them (or of the scripts' language entries) could not be read.
  std::size_t kubejs_script_objects = 0;
  std::size_t kubejs_script_unresolved = 0;

  StageSeconds seconds;
  bool ai_stage_ran = false;
  std::size_t texts_queued = 0;      // distinct texts queued for the AI service (after the memory)
  std::size_t texts_sent = 0;        // of those, texts that went out in at least one request
  std::size_t batches = 0;
  std::size_t requests_sent = 0;     // HTTP requests to the AI service, retries included
  std::size_t requests_retried = 0;  // of those, the second and later attempts of a batch
  std::size_t halvings = 0;          // parts of batches sent again as two halves after a cut-off answer
  // The batch size learned from answers cut off at the model's output limit
  // (what the last requests started with); 0 when no answer was cut off.
  std::size_t learned_batch_size = 0;
  // The glossary: whether it was in use, terms collected from the mods and
  // packs, terms from the user's file, names the AI service translated that
  // joined it, and batches that carried terms.
  bool glossary_used = false;
  std::size_t glossary_terms_collected = 0;
  std::size_t glossary_user_terms = 0;
  // The game's own names taken as terms, and where the game's files were
  // found (empty: no game files were used).
  std::size_t glossary_game_terms = 0;
  std::string game_assets_source;
  std::size_t glossary_ai_names = 0;
  std::size_t glossary_batches = 0;

  // Every content source's part, in the order the page shows them: what
  // the page, the JSON, the command line's summary and the window render.
  std::vector<ContentCoverage> content;

  // The game instance of the run; empty: none.
  std::string instance_dir;
  // The instance's game version and where it was read (empty: not found),
  // and the pack format the pack was written with.
  std::string game_version;
  std::string game_version_source;
  // Files this run wrote into the instance (below it, "/" between folders),
  // and the pack's zip in resourcepacks/ when it was installed.
  std::vector<std::string> instance_files_written;
  std::string installed_pack;

  KeyCounts totals() const;
  // Namespaces that have at least one key (those with a file in the pack).
  std::size_t namespaces_with_keys() const;
};

// Stage 1: one row per claimed namespace with its format and archives, and
// the unreadable files.
// (The content sources' parts are added once the instance is written.)
RunReport start_report(const AggregationResult& sources);
// Stage 2: per namespace, the keys decided from the mod's own Chinese (or the
// pack author's KubeJS Chinese) or a community pack, and those with nothing
// to translate. Queued keys count as
// "no AI key" until record_ai_outcomes says otherwise.
void record_decisions(RunReport& report, const DecisionResult& decision);
// Stage 3: outcomes[i] is what became of items[i] (an answer equal to the
// English text, from the service or the memory, counts as "the service gave
// the English text back").
void record_ai_outcomes(RunReport& report, const std::vector<AiItem>& items,
                        const std::vector<AiOutcome>& outcomes);

// Rows ordered worst-covered first: unreadable English files, then the
// lowest Chinese share, then more keys, then the name.
std::vector<const NamespaceCoverage*> worst_first(const RunReport& report);

// The content sources' lines for the command line's summary after a run,
// in the report's order (sources with nothing to say give none).
std::vector<std::string> summary_lines(const RunReport& report);

// The JSON document (field names documented in the README), in the JSON
// text form of every file the program writes.
std::string report_json_text(const RunReport& report);
// One self-contained XHTML page in Chinese: no script, no network.
std::string report_html_text(const RunReport& report);

// Writes both files into the folder (each crash-safe). Throws on failure.
void write_report_files(const RunReport& report, const std::filesystem::path& folder);

}  // namespace varnel
