#include "core/orchestrator.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <exception>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/writing/pack_builder.h"
#include "core/writing/pack_formats.h"
#include "utils/text.h"
#include "core/reading/game_assets.h"
#include "core/deciding/glossary.h"
#include "utils/file_utils.h"
#include "utils/logger_setup.h"

namespace varnel {

namespace {

std::string utc_timestamp() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
#ifdef _WIN32
  gmtime_s(&tm, &now);
#else
  gmtime_r(&now, &tm);
#endif
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Thrown at a stop point when the run is to stop.
struct RunStopped {};

// Times one stage into its field of the report.
class StageTimer {
 public:
  explicit StageTimer(double& seconds) : seconds_(seconds), start_(std::chrono::steady_clock::now()) {}
  ~StageTimer() { seconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count(); }
  StageTimer(const StageTimer&) = delete;
  StageTimer& operator=(const StageTimer&) = delete;

 private:
  double& seconds_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace

RunSummary summary_of(const RunReport& report) {
  const KeyCounts total = report.totals();
  RunSummary s;
  s.namespaces = report.namespaces_with_keys();
  s.total_keys = total.keys;
  s.from_mod_chinese = total.from_mod_chinese;
  s.from_community = total.from_community;
  s.from_memory = total.from_memory;
  s.queued_for_ai = report.texts_sent;
  s.translated_by_ai = total.from_ai;
  return s;
}

RunOutcome RunOutcome::finished_with(RunSummary counts) {
  RunOutcome o;
  // Whatever the AI stage did not do, the next run sends again.
  o.kind = counts.ai_stopped_early || counts.left_for_next_run > 0 ? Kind::finished_with_texts_left : Kind::finished;
  if (counts.ai_stopped_early) o.reason = counts.ai_stop_reason;
  o.counts = std::move(counts);
  return o;
}

RunOutcome RunOutcome::stopped_on_request() {
  RunOutcome o;
  o.kind = Kind::stopped;
  return o;
}

RunOutcome RunOutcome::failed_with(std::string reason) {
  RunOutcome o;
  o.kind = Kind::failed;
  o.reason = std::move(reason);
  return o;
}

std::string RunOutcome::end_text() const {
  switch (kind) {
    case Kind::finished:
    case Kind::finished_with_texts_left:
      return "流程执行完毕！";
    case Kind::stopped:
      return Orchestrator::kStoppedMessage;
    case Kind::failed:
      break;
  }
  return "错误: " + reason;
}

Orchestrator::Orchestrator(RunOptions o, ProgressCallback cb, BatchTranslatorFactory make_translator)
    : options(std::move(o)), progress_callback(std::move(cb)), make_translator_(std::move(make_translator)) {}

void Orchestrator::report(const std::string& message, double percent) {
  if (progress_callback) progress_callback(message, percent);
}

void Orchestrator::report_stage(Stage stage, const std::string& message, double fraction) {
  // Where each stage lies on the bar, in percent: base and width.
  struct Band {
    double base, width;
  };
  static constexpr Band kBands[] = {{0, 20}, {20, 5}, {25, 70}, {95, 5}};
  const Band band = kBands[static_cast<int>(stage)];
  report(message, band.base + band.width * std::clamp(fraction, 0.0, 1.0));
}

void Orchestrator::stop_point() const {
  if (stop_ && stop_->load()) throw RunStopped{};
}

RunOutcome Orchestrator::run_workflow() {
  try {
    run_stages();
    return RunOutcome::finished_with(summary_);
  } catch (const RunStopped&) {
    log::warning(kStoppedMessage);
    return RunOutcome::stopped_on_request();
  } catch (const std::exception& e) {
    log::critical("工作流执行出错: " + std::string(e.what()), std::current_exception());
    return RunOutcome::failed_with(e.what());
  } catch (...) {
    log::critical("工作流执行出错: 未知错误", std::current_exception());
    return RunOutcome::failed_with("未知错误");
  }
}

const json::Object& Orchestrator::pack_settings() const {
  return pack_settings_in_use_ ? *pack_settings_in_use_ : options.pack;
}

std::filesystem::path Orchestrator::output_dir() const {
  if (text::is_blank(settings().output_dir)) throw SettingsError("缺少必需的设置项: output_dir");
  return path_from_setting("output_dir", settings().output_dir);
}

void Orchestrator::settle_pack_format() {
  game_version_.reset();
  accepted_pack_format_.reset();
  pack_settings_in_use_.reset();
  const std::string& dir = settings().instance_dir;
  if (dir.empty()) return;
  game_version_ = detect_game_version(path_from_setting("instance_dir", dir));
  if (!game_version_) {
    log::warning("未能确定实例的游戏版本（启动器文件和模组声明中都没有找到）；资源包格式按“资源包设置”中的选择。");
    return;
  }
  const PackFormatRow* row = pack_format_row_for_release(game_version_->version);
  if (!row) {
    log::warning("实例的游戏版本 " + game_version_->version + "（来自 " + game_version_->source +
                 "）不在已知版本表中；资源包格式按“资源包设置”中的选择。");
    return;
  }
  accepted_pack_format_ = row->pack_format;
  const std::optional<int> chosen = pack_format_number(options.pack);
  const std::string found = "游戏版本 " + game_version_->version + "（来自 " + game_version_->source + "）";
  if (options.pack_format_given) {
    if (chosen != row->pack_format)
      log::warning("指定的资源包格式 " + (chosen ? std::to_string(*chosen) : std::string("（无）")) + " 与实例的" + found +
                   "所需的格式 " + std::to_string(row->pack_format) + " 不一致；按指定的格式生成。");
    else
      log::info("实例的" + found + "，资源包格式 " + std::to_string(row->pack_format) + "。");
    return;
  }
  log::info("实例的" + found + "，资源包格式 " + std::to_string(row->pack_format) +
            (chosen && *chosen != row->pack_format ? "（代替“资源包设置”中的 " + std::to_string(*chosen) + "）" : "") + "。");
  pack_settings_in_use_ = options.pack;
  pack_settings_in_use_->set("pack_format_key", json::Value(row->label));
  pack_settings_in_use_->set("pack_format", json::Value(row->pack_format));
}

void Orchestrator::run_stages() {
  summary_ = RunSummary{};
  report_.reset();
  report_html_path_.clear();
  settle_pack_format();
  // Collected while the stages work and kept once the pack is written.
  RunReport run_report;
  // The kinds of text besides the language keys, each a source that every
  // stage below calls in turn.
  const ContentSources content(settings());
  AggregationResult sources = aggregate(content, run_report);
  stop_point();
  // The sources read the instance before they plan (what the instance holds
  // may decide what they queue).
  std::optional<InstanceStage> instance = open_instance(content, run_report);
  DecisionResult decision = decide(sources, content, run_report);
  stop_point();
  Translation translated = translate(decision, sources.namespace_formats, content, run_report);
  const AiStageResult& ai = translated.ai;
  // Stopped while translating: what arrived is in the memory, no pack, and
  // nothing of the instance is changed.
  stop_point();
  const BuildResult built = build_pack(sources, decision.final_translations_lookup, translated.content_files, run_report);
  std::optional<std::string> instance_error;
  if (instance) instance_error = apply_to_instance(*instance, content, built, run_report);
  // Counted once the instance's files are written (or there was no instance).
  run_report.content = content.coverage();
  write_report(run_report);
  // The run's last lines: what was written into the instance, and the undo.
  if (instance) instance->log_summary();
  if (instance_error) throw std::runtime_error(*instance_error);
  summary_ = summary_of(run_report);
  summary_.ai_stopped_early = ai.stopped_early;
  summary_.ai_stop_reason = ai.stop_reason;
  summary_.left_for_next_run = static_cast<std::size_t>(std::count_if(
      ai.outcomes.begin(), ai.outcomes.end(),
      [](AiOutcome o) { return o == AiOutcome::batch_failed || o == AiOutcome::stopped; }));
  report_ = std::move(run_report);
}

AggregationResult Orchestrator::aggregate(const ContentSources& content, RunReport& run_report) {
  // Written when the stage ends, after start_report has made the report below.
  StageTimer timer(run_report.seconds.aggregation);
  report_stage(Stage::aggregation, "阶段 1/4: 准备聚合文件...", 0);
  std::vector<std::filesystem::path> zip_paths;
  std::vector<std::string> zip_texts = settings().community_pack_paths;
  for (const auto& p : zip_texts) zip_paths.push_back(path_from_setting("community_pack_paths", p));
  const std::string& mods_dir = settings().mods_dir;
  if (text::is_blank(mods_dir)) throw SettingsError("缺少必需的设置项: mods_dir");
  DataAggregator aggregator(path_from_setting("mods_dir", mods_dir), std::move(zip_paths),
                            ScanOptions::from(settings()));
  aggregator.content_sources = content.active();
  if (const std::string& instance_dir = settings().instance_dir; !instance_dir.empty()) {
    aggregator.instance_dir = path_from_setting("instance_dir", instance_dir);
    std::error_code ec;
    if (!std::filesystem::is_directory(aggregator.instance_dir, ec))
      throw std::runtime_error("实例文件夹不存在或不是文件夹: " + path_text(aggregator.instance_dir));
  }
  AggregationResult sources = aggregator.run([this](int current, int total) {
    stop_point();  // before each archive
    report_stage(Stage::aggregation,
                 "阶段 1/4: 正在扫描Mod... (" + std::to_string(current) + "/" + std::to_string(total) + ")",
                 static_cast<double>(current) / total);
  });
  if (sources.master_english_dicts.empty()) {
    log::error("未能从Mods文件夹提取任何有效原文。");
    throw std::runtime_error("未能从Mods文件夹提取任何有效原文。请确保Mods文件夹内有.jar模组文件。");
  }
  run_report = start_report(sources);
  run_report.mods_dir = mods_dir;
  run_report.community_packs = std::move(zip_texts);
  return sources;
}

DecisionResult Orchestrator::decide(AggregationResult& sources, const ContentSources& content,
                                    RunReport& run_report) {
  StageTimer timer(run_report.seconds.decision);
  report_stage(Stage::decision, "阶段 2/4: 应用翻译优先级...", 0);
  // Stage 1's English and own Chinese tables are not needed after this.
  DecisionEngine engine;
  // The run's glossary starts from the names the mods and the packs already
  // translate (stage 3 builds it when the glossary is in use).
  NameCollection names;
  names.formats = &sources.namespace_formats;
  names.community_rank = &sources.community_name_rank;
  if (glossary_in_use()) engine.names = &names;
  engine.kubejs_changed = &sources.kubejs_changed_keys;
  DecisionResult decision = engine.run(std::move(sources.master_english_dicts),
                                       std::move(sources.internal_chinese_dicts), sources.pack_chinese_dict);
  decision.trusted_names = std::move(names.names);
  sources.community_name_rank = {};
  // The pack's format says which contents the game reads from packs; long
  // texts go out in parts of at most one batch.
  ContentPlanContext plan_context;
  plan_context.pack_format = pack_format_number(pack_settings());
  plan_context.max_part_chars = static_cast<std::size_t>(std::max(0LL, settings().max_batch_chars));
  plan_context.language_key_exists = [&decision](std::string_view key) {
    return std::any_of(decision.final_translations_lookup.begin(), decision.final_translations_lookup.end(),
                       [&](const auto& table) { return table.second.contains(key); });
  };
  for (ContentSource* source : content.active()) source->plan(plan_context);
  // Only the formats are read from here on; the rest goes back to the
  // allocator for the later stages to reuse.
  sources.master_english_dicts = {};
  sources.internal_chinese_dicts = {};
  sources.pack_chinese_dict = {};
  report_stage(Stage::decision, "阶段 2/4: 决策完成", 1);
  record_decisions(run_report, decision);
  return decision;
}

bool Orchestrator::glossary_in_use() const {
  // Only requests carry a glossary: a run that cannot send any (no key and
  // no keyless local endpoint) neither collects nor builds one.
  return settings().use_glossary && !AiStageOptions::from(settings(), false).api_keys.empty();
}

Glossary Orchestrator::make_glossary(const std::vector<TrustedName>& trusted, const std::vector<AiItem>& items,
                                     RunReport& run_report) const {
  Glossary glossary;
  // Which single words are ordinary English, judged from this run's own
  // English: the texts to translate, and the names (trusted and queued).
  {
    std::vector<std::string_view> texts, names;
    texts.reserve(items.size());
    for (const AiItem& item : items) {
      texts.push_back(item.english);
      if (item.name) names.push_back(item.english);
    }
    for (const TrustedName& n : trusted) names.push_back(n.english);
    glossary.set_common_words(CommonWords(texts, names));
  }
  std::vector<TermCandidate> candidates;
  candidates.reserve(trusted.size());
  for (const TrustedName& n : trusted) candidates.push_back({n.english, n.chinese, n.rank, n.namespace_});
  glossary.add_trusted(candidates);
  run_report.glossary_terms_collected = glossary.size();
  add_game_terms(glossary, run_report);
  if (const std::string& path = settings().glossary_path; !text::is_blank(path)) {
    const std::filesystem::path file = path_from_setting("glossary_path", path);
    try {
      run_report.glossary_user_terms = glossary.add_user_file(read_whole_file(file), path_text(file.filename()));
    } catch (const std::exception& e) {
      log::warning("无法读取术语表文件 " + path_text(file) + ": " + e.what() + "，本次运行只用收集到的术语。");
    }
  }
  log::info("术语表：从模组与社区汉化收集 " + std::to_string(run_report.glossary_terms_collected) + " 条，游戏自带汉化 " +
            std::to_string(run_report.glossary_game_terms) + " 条，用户术语 " +
            std::to_string(run_report.glossary_user_terms) + " 条。");
  return glossary;
}

void Orchestrator::add_game_terms(Glossary& glossary, RunReport& run_report) const {
  const std::string& given = settings().game_assets_dir;
  std::filesystem::path instance;
  if (const std::string& dir = settings().instance_dir; !text::is_blank(dir)) {
    instance = path_from_setting("instance_dir", dir);
  } else if (!text::is_blank(settings().mods_dir)) {
    // The Mods folder of a launcher's instance lies in the instance.
    instance = path_from_setting("mods_dir", settings().mods_dir).parent_path();
  }
  const std::filesystem::path game_folder =
      text::is_blank(given) ? std::filesystem::path() : path_from_setting("game_assets_dir", given);
  const std::optional<GameFiles> files = find_game_files(instance, game_folder);
  if (!files) {
    if (!game_folder.empty())
      log::warning("在游戏文件夹 " + path_text(game_folder) +
                   " 中找不到游戏的客户端与资源索引（versions/ 与 assets/），术语表不含游戏自带的译名。");
    else
      log::info("未找到游戏自带的语言文件，术语表不含游戏自带的译名（可用 --game-assets 指定游戏文件夹）。");
    return;
  }
  try {
    run_report.glossary_game_terms = glossary.add_game_terms(read_game_names(*files));
    run_report.game_assets_source = files->layout + " " + files->version + " (" + path_text(files->client_jar) + ")";
    log::info("游戏自带汉化：从 " + run_report.game_assets_source + " 读取名称 " +
              std::to_string(run_report.glossary_game_terms) + " 条。");
  } catch (const GameAssetsError& e) {
    log::warning(std::string(e.what()) + "，术语表不含游戏自带的译名。");
  }
}

Orchestrator::Translation Orchestrator::translate(DecisionResult& decision, const NamespaceFormats& formats,
                                                  const ContentSources& content_sources, RunReport& run_report) {
  StageTimer timer(run_report.seconds.translation);
  std::vector<AiItem>& items = decision.items_for_ai;
  // The content sources' texts go through the same stage: memory, dedupe,
  // batches, glossary. Their answers come back by handle.
  ContentQueue content;
  for (ContentSource* source : content_sources.active()) source->queue_texts(content);
  content.append_items(items);
  const bool use_glossary = glossary_in_use();
  Glossary glossary;
  if (use_glossary && !items.empty()) {
    for (AiItem& item : items) {
      const std::string* format = formats.find(item.namespace_);
      item.name = item.is_language_key() && is_name(item.key, item.english, format && *format == "lang");
    }
    glossary = make_glossary(decision.trusted_names, items, run_report);
  }
  // The stop flag may be set from a signal handler, which must not take the
  // token's lock: a watcher turns the flag into a cancel while the stage works.
  auto cancel = std::make_shared<ai::CancelToken>();
  std::atomic<bool> stage_done{false};
  std::thread watcher;
  if (stop_) {
    watcher = std::thread([this, cancel, &stage_done] {
      while (!stage_done.load()) {
        if (stop_->load()) {
          cancel->cancel(kStopGraceSeconds);
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }
  struct JoinAtEnd {
    std::thread& t;
    std::atomic<bool>& done;
    ~JoinAtEnd() {
      done = true;
      if (t.joinable()) t.join();
    }
  } join_at_end{watcher, stage_done};
  AiStage stage(
      AiStageOptions::from(settings(), !items.empty()),
      [this](const std::string& message, double fraction) { report_stage(Stage::translation, message, fraction); },
      make_translator_, cancel);
  if (use_glossary) stage.set_glossary(&glossary);
  Translation out;
  AiStageResult& result = out.ai;
  result = stage.run(items, decision.final_translations_lookup, &content);
  for (ContentSource* source : content_sources.active()) {
    source->take_answers(content);
    for (PackFile& f : source->pack_files()) out.content_files.push_back(std::move(f));
  }
  record_ai_outcomes(run_report, items, result.outcomes);
  run_report.ai_stage_ran = result.batches > 0;
  run_report.texts_queued = result.texts_queued;
  run_report.texts_sent = result.texts_sent;
  run_report.batches = result.batches;
  run_report.requests_sent = result.requests_sent;
  run_report.requests_retried = result.requests_retried;
  run_report.halvings = result.halvings;
  run_report.learned_batch_size = result.learned_batch_size;
  run_report.glossary_batches = result.glossary_batches;
  run_report.glossary_ai_names = result.ai_names_added;
  run_report.glossary_used = use_glossary && !items.empty();
  // The queue is counted, and its content items view `content`, which ends
  // here: let it go (a large quest book queues hundreds of thousands of
  // items).
  std::vector<AiItem>().swap(items);
  return out;
}

std::optional<InstanceStage> Orchestrator::open_instance(const ContentSources& content, RunReport& run_report) {
  InstanceOptions instance_options = InstanceOptions::from(settings());
  if (instance_options.dir.empty()) return std::nullopt;
  run_report.instance_dir = path_text(instance_options.dir);
  if (game_version_) {
    run_report.game_version = game_version_->version;
    run_report.game_version_source = game_version_->source;
  }
  std::optional<InstanceStage> instance;
  instance.emplace(std::move(instance_options));  // reads the record of earlier changes
  for (ContentSource* source : content.active()) source->read_instance(*instance);
  return instance;
}

std::optional<std::string> Orchestrator::apply_to_instance(InstanceStage& instance, const ContentSources& content,
                                                           const BuildResult& built, RunReport& run_report) {
  std::optional<std::string> error;
  try {
    for (ContentSource* source : content.active()) source->write_instance(instance);
    // The game leaves a listed pack of another format switched off: the
    // player would get Chinese quests and menus, and every mod text in English.
    if (instance.options().install_pack && accepted_pack_format_) {
      const std::optional<int> format = pack_format_number(pack_settings());
      if (format != accepted_pack_format_)
        throw instance::InstanceError(
            "资源包格式 " + (format ? std::to_string(*format) : std::string("（无）")) + " 不被实例的游戏版本 " +
            game_version_->version + " 接受（需要格式 " + std::to_string(*accepted_pack_format_) +
            "），未安装资源包。请去掉 --pack-format/--game-version，或改成与游戏版本一致的值。");
    }
    if (instance.options().install_pack)
      instance.install_pack(output_dir(), built.files);
  } catch (const std::exception& e) {
    // What was written before the failure is recorded and can be restored.
    error = "无法更改实例: " + std::string(e.what());
    log::error(*error);
  }
  run_report.instance_files_written = instance.written();
  run_report.installed_pack = instance.installed_pack();
  return error;
}

BuildResult Orchestrator::build_pack(const AggregationResult& sources, const NamespaceDicts& final_lookup,
                                     const std::vector<PackFile>& content_files, RunReport& run_report) {
  const auto start = std::chrono::steady_clock::now();
  report_stage(Stage::building, "阶段 4/4: 准备生成资源包...", 0);
  BuildResult built = PackBuilder().run(
      output_dir(), final_lookup, pack_settings(), sources.namespace_formats, [this](int current, int total) {
        report_stage(Stage::building,
                     "阶段 4/4: 正在写入文件... (" + std::to_string(current) + "/" + std::to_string(total) + ")",
                     static_cast<double>(current - 1) / total);
      },
      content_files);
  if (!built.success) throw std::runtime_error("构建资源包失败: " + built.message);
  run_report.seconds.building = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run_report.output_dir = settings().output_dir;
  return built;
}

void Orchestrator::write_report(RunReport& run_report) {
  run_report.generated_at = utc_timestamp();
  const std::filesystem::path output_dir = path_from_setting("output_dir", run_report.output_dir);
  // The pack is complete; a report that cannot be written costs only itself.
  if (settings().write_report) {
    try {
      write_report_files(run_report, output_dir);
      report_html_path_ = output_dir / kReportHtmlName;
      log::info("覆盖率报告已写入: " + path_text(report_html_path_));
    } catch (const std::exception& e) {
      log::warning("无法写入覆盖率报告: " + std::string(e.what()));
    }
  }
}

}  // namespace varnel
