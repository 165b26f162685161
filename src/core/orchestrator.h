// One localization run from Mods folder to resource pack: aggregation,
// decision, AI translation on a worker pool, pack building, with progress
// reports throughout; every content source's texts (content/registry.h) go
// the same way as the language keys; with a game instance, also its KubeJS
// texts (stage 1), its content sources' files and the pack installed in it
// (after the pack is written).
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/translating/ai_stage.h"
#include "core/content/registry.h"
#include "core/reading/data_aggregator.h"
#include "core/deciding/decision_engine.h"
#include "core/deciding/glossary.h"
#include "core/reading/game_version.h"
#include "core/writing/instance_stage.h"
#include "core/writing/pack_builder.h"
#include "core/run_options.h"
#include "core/writing/run_report.h"
#include "core/types.h"

namespace varnel {

// What a finished run did, for summaries (the command line prints it): the
// totals of the run's coverage report.
struct RunSummary {
  std::size_t namespaces = 0;        // namespaces with a table in the pack
  std::size_t total_keys = 0;        // English keys in all
  std::size_t from_mod_chinese = 0;  // taken from the mods' own Chinese files
  std::size_t from_community = 0;    // taken from community packs
  std::size_t from_memory = 0;       // taken from the translation memory
  std::size_t queued_for_ai = 0;     // sent to the AI service
  std::size_t translated_by_ai = 0;  // came back from the AI service changed
  // The AI stage stopped early (daily quota used up, unknown model); the pack
  // was still written, with the untranslated texts in English.
  bool ai_stopped_early = false;
  std::string ai_stop_reason;  // why, in a short sentence; empty when it did not stop
  // Texts (keys, book and quest texts) left in English because their batch
  // failed or the stage stopped: a later run sends them again.
  std::size_t left_for_next_run = 0;
  // Keys whose text in the pack is their English text.
  std::size_t left_in_english() const {
    return total_keys - from_mod_chinese - from_community - from_memory - translated_by_ai;
  }
};

// The summary of a report: its totals.
RunSummary summary_of(const RunReport& report);

// How a run ended: what the window and the command line tell the user when
// it is over (their end texts, the exit status, the look of the window).
struct RunOutcome {
  enum class Kind {
    // The pack is written and the AI stage did all it was given.
    finished,
    // The pack is written, but the AI stage stopped early (quota used up,
    // unknown model, a service that never answered) or batches failed: the
    // texts left in English are sent again by the next run.
    finished_with_texts_left,
    // Stopped on request: no pack written; what arrived is in the memory.
    stopped,
    // An error ended the run. With an instance, the pack may have been
    // written before the instance could not be changed.
    failed,
  };
  Kind kind = Kind::failed;
  // failed: the error; finished_with_texts_left: why the AI stage stopped
  // early (empty when it did not stop, only batches failed); else empty.
  std::string reason;
  // The finished kinds: the run's counts, with the texts left for the next
  // run and whether (and why) the AI stage stopped early.
  RunSummary counts;

  // A run that wrote its pack: finished, or with texts left when the counts
  // say the AI stage stopped early or left texts in English.
  static RunOutcome finished_with(RunSummary counts);
  static RunOutcome stopped_on_request();
  static RunOutcome failed_with(std::string reason);

  // Either finished kind: the pack is written.
  bool finished() const { return kind == Kind::finished || kind == Kind::finished_with_texts_left; }
  // The run's last line: "流程执行完毕！" (either finished kind),
  // Orchestrator::kStoppedMessage, or "错误: {reason}".
  std::string end_text() const;
};

// The run reads its settings (see RunOptions) when the step that needs them
// is reached; each stage fills its own options from them. With an instance,
// a file that cannot be written into it fails the run after the pack and the
// report are written.
class Orchestrator {
 public:
  Orchestrator(RunOptions options, ProgressCallback progress_callback,
               BatchTranslatorFactory make_translator = nullptr);

  // Runs the whole workflow on the calling thread and tells how it ended.
  // Never throws; the progress callback only ever carries progress (an
  // exception it throws fails the run). A failure is logged at CRITICAL, a
  // stop at WARNING.
  RunOutcome run_workflow();

  // A flag another thread sets to stop the run: the stage at work ends at
  // its next step, the AI stage sends nothing more and lets the requests in
  // flight finish (their answers go into the translation memory), and no
  // pack is written. The flag must outlive the run.
  void set_stop_flag(const StopFlag* flag) { stop_ = flag; }
  static constexpr const char* kStoppedMessage = "已停止：已完成的译文已保存到翻译记忆，下次运行将从这里继续。";
  // How long the requests in flight may still take once a run is to stop.
  static constexpr double kStopGraceSeconds = 5;

  // Counts of the last run (complete after a successful run).
  const RunSummary& summary() const { return summary_; }
  // The coverage report of the last run; present once its pack was written.
  const std::optional<RunReport>& report() const { return report_; }
  // The report page written beside pack.mcmeta; empty when none was written.
  const std::filesystem::path& report_html_path() const { return report_html_path_; }

  const RunOptions options;
  const ProgressCallback progress_callback;

 private:
  void run_stages();
  // With an instance: its game version (logged), and the pack format it
  // accepts put into the run's pack settings unless the user chose one
  // (pack_format_given), which only draws a WARNING when they disagree.
  void settle_pack_format();
  // The four stages, in this order.
  // Each stage adds what it learns to the run's report.
  // Stage 1 also fills the content sources.
  AggregationResult aggregate(const ContentSources& content, RunReport& run_report);
  // Hands the English tables of sources over to the result (moved, not
  // copied); the content sources plan their files.
  DecisionResult decide(AggregationResult& sources, const ContentSources& content, RunReport& run_report);
  // What stage 3 hands on: besides the language keys it wrote into the
  // decided tables, the content sources' pack files.
  struct Translation {
    AiStageResult ai;
    std::vector<PackFile> content_files;
  };
  // The queued language texts and every content source's texts.
  Translation translate(DecisionResult& decision, const NamespaceFormats& formats, const ContentSources& content,
                        RunReport& run_report);
  // Whether the run uses a glossary: asked for, and the AI stage can send.
  bool glossary_in_use() const;
  // The run's glossary: the trusted names, then the user's glossary file.
  // The game's own names (game_assets_dir, or the files of the instance's
  // launcher), added to the glossary and counted in the report.
  void add_game_terms(Glossary& glossary, RunReport& run_report) const;
  // Common words are judged from the English of the run's queued items.
  Glossary make_glossary(const std::vector<TrustedName>& trusted, const std::vector<AiItem>& items,
                         RunReport& run_report) const;
  BuildResult build_pack(const AggregationResult& sources, const NamespaceDicts& final_lookup,
                         const std::vector<PackFile>& content_files, RunReport& run_report);
  // The instance of the run, read by the content sources; nothing without one.
  std::optional<InstanceStage> open_instance(const ContentSources& content, RunReport& run_report);
  // Writes the content sources' instance files and installs the pack; the
  // error text when the instance could not be changed (logged at ERROR).
  std::optional<std::string> apply_to_instance(InstanceStage& instance, const ContentSources& content,
                                               const BuildResult& built, RunReport& run_report);
  // Dates the report and writes it beside pack.mcmeta (unless write_report is off).
  void write_report(RunReport& run_report);
  void report(const std::string& message, double percent);
  // The run's bar: each stage's share of it, in one place.
  enum class Stage { aggregation, decision, translation, building };
  void report_stage(Stage stage, const std::string& message, double fraction);
  // Ends the run here when it is to stop.
  void stop_point() const;

  BatchTranslatorFactory make_translator_;
  const StopFlag* stop_ = nullptr;
  RunSummary summary_;
  std::optional<RunReport> report_;
  std::optional<GameVersion> game_version_;
  // The pack format the instance's game accepts; nothing: not known.
  std::optional<int> accepted_pack_format_;
  // The run's pack settings with the instance's format put in; nothing:
  // the settings' own.
  std::optional<json::Object> pack_settings_in_use_;
  // The pack settings the run writes with.
  const json::Object& pack_settings() const;
  const Settings& settings() const { return options.settings; }
  // The output folder (SettingsError when none is set).
  std::filesystem::path output_dir() const;
  std::filesystem::path report_html_path_;
};

}  // namespace varnel
