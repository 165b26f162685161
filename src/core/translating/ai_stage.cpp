#include "core/translating/ai_stage.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <string_view>

#include "core/content/content_queue.h"
#include "core/format_codes.h"
#include "core/deciding/glossary.h"
#include "services/ai/endpoint_policy.h"
#include "services/ai/openai_compatible_client.h"
#include "services/ai/redaction.h"
#include "services/ai/request_builder.h"
#include "utils/file_utils.h"
#include "utils/logger_setup.h"
#include "utils/thread_pool.h"

namespace varnel {

using ai::BatchRequest;
using ai::BatchResult;
using ai::StopReason;
using ai::TextResult;

namespace {

// One finished batch as handed back by a worker.
struct FinishedBatch {
  std::size_t index = 0;
  BatchResult result;
  std::exception_ptr error;  // set when the task ended with an error
};

std::string error_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "未知错误";
}

AiOutcome outcome_of(TextResult r) {
  switch (r) {
    case TextResult::translated:
      return AiOutcome::translated;
    case TextResult::format_mismatch:
      return AiOutcome::format_check_failed;
    case TextResult::not_sent:
      return AiOutcome::stopped;
    case TextResult::cut_off:
      return AiOutcome::cut_off;
    case TextResult::batch_failed:
      break;
  }
  return AiOutcome::batch_failed;
}

// Logs why the stage stopped and gives the reason for the status line.
std::string log_stop(StopReason reason, const std::string& model) {
  switch (reason) {
    case StopReason::quota_exhausted:
      log::error(
          "所有 API 密钥今日的配额都已用完，AI 翻译已停止，未翻译的文本保留英文。之后再次运行会从本次停下的地方继续"
          "（借助翻译记忆，只发送剩下的文本）。");
      return "所有 API 密钥今日的配额都已用完";
    case StopReason::keys_rejected:
      log::error(
          "所有 API 密钥都已停用（被 AI 服务拒绝或今日配额用完），AI 翻译已停止，未翻译的文本保留英文。请在“AI 服务”"
          "选项卡上检查密钥后再次运行，已完成的译文保存在翻译记忆中。");
      return "所有 API 密钥都被拒绝或配额用完";
    case StopReason::unknown_model:
      log::error("AI 服务不认识模型 '" + model +
                 "'，AI 翻译已停止，未翻译的文本保留英文。请在“AI 参数”选项卡上获取模型列表并选择一个可用的模型。");
      return "AI 服务不认识模型 '" + model + "'";
    case StopReason::cancelled:  // whoever stopped the run says so
    case StopReason::setting_unusable:
    case StopReason::service_failing:  // said once every batch is back: see log_service_stop
    case StopReason::none:
      break;
  }
  return {};
}

// The service itself failed before answering any batch: one ERROR naming
// what happened and where, and the reason for the status line.
std::string log_service_stop(const std::string& cause, const std::string& endpoint) {
  const std::string what = cause.empty() ? std::string("没有得到任何有效回答") : cause;
  log::error("无法使用 AI 服务 " + endpoint + "：" + what +
             "。AI 翻译已停止，未翻译的文本保留英文（资源包照常生成）；请检查 API 地址和服务后再次运行，"
             "下次运行会继续翻译这些文本。");
  return "AI 服务无法使用：" + what;
}

// A setting that cannot work, found before anything is sent: the ERROR line
// names the setting, and the reason for the status line.
std::optional<std::string> unusable_setting(const AiStageOptions& options) {
  if (std::optional<std::string> why = ai::endpoint_problem(ai::base_url_for(options.api_endpoint),
                                                            ai::secret_forms(options.api_keys))) {
    log::error("AI 服务地址 (api_endpoint) 无法使用: " + *why + "。AI 翻译已停止，未翻译的文本保留英文。");
    return "AI 服务地址 (api_endpoint) 无法使用";
  }
  try {
    ai::fill_prompt(options.prompt, {"text"});
  } catch (const ai::PromptTemplateError& e) {
    log::error("提示词 (prompt) 无法使用: " + std::string(e.what()) + "。AI 翻译已停止，未翻译的文本保留英文。");
    return "提示词 (prompt) 无法使用";
  }
  return std::nullopt;
}

// The real client, with the run's keys, endpoint and rate limits.
std::unique_ptr<ai::BatchTranslator> make_client(const AiStageOptions& options) {
  auto translator = std::make_unique<ai::OpenAiCompatibleClient>(options.api_keys, options.api_endpoint);
  translator->set_rate_limits({options.max_rate_limit_wait, options.requests_per_minute});
  return translator;
}

}  // namespace

std::size_t BatchSizer::size() const {
  std::lock_guard lock(mutex_);
  return size_;
}

std::size_t BatchSizer::learned() const {
  std::lock_guard lock(mutex_);
  return smallest_cut_ == 0 ? 0 : size_;
}

void BatchSizer::learn(std::size_t largest_fit, std::size_t smallest_cut) {
  std::lock_guard lock(mutex_);
  if (smallest_cut > 0 && (smallest_cut_ == 0 || smallest_cut < smallest_cut_)) {
    smallest_cut_ = smallest_cut;
    // What fit before may not fit below the new bound (texts differ in length).
    if (largest_fit_ >= smallest_cut_) largest_fit_ = 0;
  }
  if (largest_fit > 0 && (smallest_cut_ == 0 || largest_fit < smallest_cut_))
    largest_fit_ = std::max(largest_fit_, largest_fit);
  if (smallest_cut_ == 0) return;  // nothing learned: the configured size holds
  if (smallest_cut > 0) {
    // Start where answers last fit (or at half the cut when none did).
    size_ = largest_fit_ > 0 ? largest_fit_ : std::max<std::size_t>(1, smallest_cut_ / 2);
    return;
  }
  // A whole request answered: grow back slowly, never to a size seen cut off.
  if (largest_fit >= size_) {
    const std::size_t grown = size_ + std::max<std::size_t>(1, size_ / 10);
    size_ = std::min({grown, smallest_cut_ - 1, configured_});
  }
}

AiStageOptions AiStageOptions::from(const Settings& settings, bool texts_queued) {
  AiStageOptions o;
  o.api_keys = settings.api_keys;
  if (!settings.api_endpoint.empty()) o.api_endpoint = settings.api_endpoint;
  // A model server on this computer or the local network takes no key: the
  // stage runs with one empty key, sent as no Authorization header at all.
  if (o.api_keys.empty() && ai::can_send_without_key(o.api_endpoint)) o.api_keys.emplace_back();
  o.model = settings.model;
  o.prompt = settings.prompt;
  if (!texts_queued) return o;

  if (auto m = parse_translation_memory_mode(settings.translation_memory_mode)) {
    o.memory_mode = *m;
  } else {
    throw SettingsError("设置项 translation_memory_mode 的值无效，应为 reuse、reuse_same_model 或 off");
  }
  o.memory_path = translation_memory_path(settings.translation_memory_path);
  // Nothing is sent without a key; the memory may still fill texts, and
  // "same model" compares with the configured model and prompt.
  if (o.api_keys.empty()) return o;

  if (settings.ai_batch_size < 1)
    throw SettingsError("每批翻译数量 (ai_batch_size) 必须至少为 1，当前为 " + std::to_string(settings.ai_batch_size));
  if (settings.ai_max_threads < 1)
    throw SettingsError("AI 翻译线程数 (ai_max_threads) 必须至少为 1，当前为 " + std::to_string(settings.ai_max_threads));
  o.batch_size = static_cast<std::size_t>(settings.ai_batch_size);
  o.max_threads = static_cast<std::size_t>(settings.ai_max_threads);
  o.max_retries = static_cast<int>(settings.ai_max_retries);
  o.retry_interval = settings.ai_retry_interval;
  o.use_grounding = settings.use_grounding;
  o.check_format_codes = settings.check_format_codes;
  o.max_rate_limit_wait = std::max(0.0, settings.max_rate_limit_wait);
  o.requests_per_minute = std::max(0.0, settings.requests_per_minute);
  o.max_batch_chars = static_cast<std::size_t>(std::max(0LL, settings.max_batch_chars));
  o.use_glossary = settings.use_glossary;
  o.glossary_max_terms = static_cast<std::size_t>(std::max(0LL, settings.glossary_max_terms));
  return o;
}

AiStage::AiStage(AiStageOptions options, StageProgress report, BatchTranslatorFactory make_translator,
                 std::shared_ptr<ai::CancelToken> cancel)
    : options_(std::move(options)),
      report_(std::move(report)),
      make_translator_(make_translator ? std::move(make_translator) : BatchTranslatorFactory(make_client)),
      cancel_(std::move(cancel)) {}

void AiStage::report(const std::string& message, double fraction) const {
  if (report_) report_(message, fraction);
}

void AiStage::open_memory() {
  if (options_.memory_mode == TranslationMemoryMode::off) return;
  try {
    memory_ = TranslationMemory::open(options_.memory_path);
  } catch (const std::exception& e) {
    log::warning(std::string("无法使用翻译记忆，本次运行不读取也不保存翻译记忆: ") + e.what());
  }
}

std::vector<std::optional<std::string>> AiStage::look_up(const std::vector<std::string_view>& texts) {
  if (!memory_) return std::vector<std::optional<std::string>>(texts.size());
  TranslationOrigin same_model;
  same_model.model = options_.model;
  same_model.prompt_hash = prompt_hash(options_.prompt);
  const TranslationOrigin* only_from =
      options_.memory_mode == TranslationMemoryMode::reuse_same_model ? &same_model : nullptr;
  try {
    return memory_->lookup_many(texts, only_from);
  } catch (const TranslationMemoryError& e) {
    if (!e.damaged()) {
      log::warning(std::string("读取翻译记忆失败，本次运行不读取也不保存翻译记忆: ") + e.what());
      memory_.reset();
      return std::vector<std::optional<std::string>>(texts.size());
    }
    // Damage the header did not show: the file goes aside like one that is
    // not a database at all, and this run starts a new memory.
    memory_.reset();
    try {
      const std::filesystem::path backup = TranslationMemory::move_aside(options_.memory_path);
      log::warning("翻译记忆文件已损坏，已移至 " + path_text(std::filesystem::absolute(backup)) + "，将新建翻译记忆。");
      memory_ = TranslationMemory::open(options_.memory_path);
    } catch (const std::exception& again) {
      log::warning(std::string("无法使用翻译记忆，本次运行不读取也不保存翻译记忆: ") + again.what());
      memory_.reset();
    }
    return std::vector<std::optional<std::string>>(texts.size());
  }
}

void AiStage::remember(std::vector<std::pair<std::string, std::string>> entries, const TranslationOrigin& origin) {
  if (!memory_ || entries.empty()) return;
  try {
    memory_->store_batch(entries, origin);
  } catch (const std::exception& e) {
    log::warning(std::string("保存翻译记忆失败，本次运行不再保存翻译记忆: ") + e.what());
    memory_.reset();
  }
}

// ------------------------------------------------------------ the steps ----

struct AiStage::Queue {
  // Each distinct English text once, in queue order of first use; the index
  // keeps its own copy of each, `texts` are views of those.
  OrderedMap<std::size_t> index;
  std::vector<std::string_view> texts;
  // The checks its answers must pass: those of every item of the text,
  // each once (a text both a language key and a book line passes both).
  std::vector<std::vector<FormatCheck>> checks;
  std::vector<bool> names;          // some item of the text is a name
  // The namespaces of the text's items, each once (a glossary term of a
  // namespace holds in that namespace's texts).
  std::vector<std::vector<std::string_view>> namespaces;
  std::vector<std::size_t> text_of_item;
  // What each text ends with and how it got it.
  std::vector<std::optional<std::string>> answers;
  std::vector<AiOutcome> outcomes;
  std::vector<std::string> problems;  // what the check found, for format_check_failed texts
  std::vector<std::size_t> to_send;   // texts the memory did not have, in queue order
  bool filled_back = false;           // the service's answers are written back
};

struct AiStage::Batch {
  std::vector<std::size_t> texts;  // positions in the queue's texts
};

namespace {

// Characters (not bytes) of a UTF-8 text.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// The glossary message that goes before a batch's prompt.
ai::ChatMessage glossary_message(const std::vector<const Term*>& terms) {
  std::string text = "翻译时请使用下面术语表中的译法（每行一个：英文 → 中文），使同一名称在各处的译名一致：";
  for (const Term* t : terms) text += "\n" + t->english + " → " + t->chinese;
  return ai::ChatMessage{"system", std::move(text)};
}

}  // namespace

AiStage::Queue AiStage::dedupe_and_look_up(const std::vector<AiItem>& items, const ContentQueue* content) {
  Queue q;
  q.text_of_item.resize(items.size());
  q.index.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::uint32_t hash = OrderedMap<std::size_t>::hash_of(items[i].english);
    std::size_t t;
    if (const std::size_t* found = q.index.find(items[i].english, hash)) {
      t = *found;
    } else {
      t = q.index.size();
      q.index.set(items[i].english, t);
      q.checks.emplace_back();
      q.names.push_back(false);
      q.namespaces.emplace_back();
    }
    q.text_of_item[i] = t;
    std::vector<std::string_view>& spaces = q.namespaces[t];
    if (std::find(spaces.begin(), spaces.end(), items[i].namespace_) == spaces.end())
      spaces.push_back(items[i].namespace_);
    FormatCheck check = items[i].is_language_key() || !content ? nullptr : content->check(items[i].content);
    if (!check) check = &format_code_difference;
    std::vector<FormatCheck>& checks = q.checks[t];
    if (std::find(checks.begin(), checks.end(), check) == checks.end()) checks.push_back(check);
    if (items[i].name) q.names[t] = true;
  }
  q.texts.reserve(q.index.size());
  for (const auto& [text, t] : q.index) q.texts.push_back(text);
  open_memory();
  q.answers = look_up(q.texts);
  q.outcomes.assign(q.texts.size(), AiOutcome::no_key);
  q.problems.resize(q.texts.size());
  for (std::size_t t = 0; t < q.texts.size(); ++t) {
    if (q.answers[t]) q.outcomes[t] = AiOutcome::from_memory;
    else q.to_send.push_back(t);
  }
  return q;
}

std::vector<AiStage::Batch> AiStage::make_batches(const Queue& queue, const std::vector<std::size_t>& texts) const {
  std::vector<Batch> batches;
  std::size_t chars = 0;
  for (std::size_t t : texts) {
    const std::size_t n = char_count(queue.texts[t]);
    const bool full = !batches.empty() && (batches.back().texts.size() >= options_.batch_size ||
                                           (options_.max_batch_chars > 0 && chars + n > options_.max_batch_chars));
    if (batches.empty() || full) {
      batches.emplace_back();
      chars = 0;
    }
    batches.back().texts.push_back(t);
    chars += n;
  }
  return batches;
}

void AiStage::send(Queue& q, std::vector<Batch>& names, std::vector<Batch>& rest, AiStageResult& result) {
  // Refuses keys that are all empty, which ends the run.
  ai::require_api_key(options_.api_keys, options_.api_endpoint);
  const std::unique_ptr<ai::BatchTranslator> translator = make_translator_(options_);
  TranslationOrigin origin;
  origin.model = options_.model;
  origin.prompt_hash = prompt_hash(options_.prompt);
  origin.endpoint = ai::redact(endpoint_without_credentials(ai::base_url_for(options_.api_endpoint)),
                               ai::secret_forms(options_.api_keys));
  result.texts_queued = q.to_send.size();
  result.batches_queued = names.size() + rest.size();

  // Each answer must pass the checks of every item it stands for.
  ai::TextCheck check;
  if (options_.check_format_codes) {
    check = [&q](std::string_view english, std::string_view translation) -> std::optional<std::string> {
      const std::size_t* t = q.index.find(english);
      if (!t) return format_code_difference(english, translation);
      for (FormatCheck c : q.checks[*t])
        if (std::optional<std::string> problem = c(english, translation)) return problem;
      return std::nullopt;
    };
  }

  // Set by the first batch that ends with a stop; batches not yet started
  // are then not sent at all. A setting that cannot work stops the stage
  // before the first batch.
  std::atomic<StopReason> stop{StopReason::none};
  if (std::optional<std::string> why = unusable_setting(options_)) {
    stop = StopReason::setting_unusable;
    result.stop_reason = std::move(*why);
  }
  const std::size_t total_batches = names.size() + rest.size();
  std::size_t completed_batches = 0;
  bool complete = true;  // every batch answered with one text per text sent
  bool stop_logged = false;
  std::string service_cause;  // how the service failed, when it stopped the stage

  // Each request carries the glossary terms of its own texts, in their namespaces.
  const bool with_glossary = options_.use_glossary && glossary_;
  std::atomic<std::size_t> glossary_requests{0};
  const auto context_for = [this, &q](const std::vector<std::string>& texts) -> std::vector<ai::ChatMessage> {
    std::vector<std::vector<std::string_view>> spaces;
    spaces.reserve(texts.size());
    for (const std::string& t : texts) {
      const std::size_t* i = q.index.find(t);
      spaces.push_back(i ? q.namespaces[*i] : std::vector<std::string_view>{});
    }
    const std::vector<const Term*> terms = glossary_->terms_for(texts, spaces, options_.glossary_max_terms);
    if (terms.empty()) return {};
    return {glossary_message(terms)};
  };
  BatchSizer sizer(options_.batch_size);

  // One batch on a worker: in parts of the size learned so far, each part
  // with its own glossary; a stop leaves the parts not yet sent as not sent.
  const auto translate_batch = [&](const BatchRequest& base) {
    BatchResult out = BatchResult::failed(base.batch);
    for (std::size_t from = 0; from < base.batch.size();) {
      if (base.cancel && base.cancel->cancelled()) {
        StopReason none = StopReason::none;
        stop.compare_exchange_strong(none, StopReason::cancelled);
      }
      if (const StopReason s = stop.load(); s != StopReason::none) {
        for (std::size_t j = from; j < base.batch.size(); ++j) out.results[j] = TextResult::not_sent;
        if (out.stop == StopReason::none) out.stop = s;
        break;
      }
      const std::size_t to = std::min(base.batch.size(), from + std::max<std::size_t>(1, sizer.size()));
      BatchRequest part = base;
      part.batch.assign(base.batch.begin() + static_cast<std::ptrdiff_t>(from),
                        base.batch.begin() + static_cast<std::ptrdiff_t>(to));
      if (with_glossary) {
        part.context = context_for(part.batch);
        if (!part.context.empty()) ++glossary_requests;
        part.context_for = context_for;
      }
      BatchResult r = translator->translate(part);
      sizer.learn(r.largest_fit, r.smallest_cut);
      for (std::size_t j = from; j < to && j - from < r.texts.size() && j - from < r.results.size(); ++j) {
        out.texts[j] = std::move(r.texts[j - from]);
        out.results[j] = r.results[j - from];
        if (j - from < r.problems.size()) out.problems[j] = std::move(r.problems[j - from]);
      }
      if (r.texts.size() != to - from || r.results.size() != to - from) {
        // An answer of the wrong length: the whole batch is handed back as such.
        out.texts.resize(0);
        out.results.resize(0);
      }
      out.requests += r.requests;
      out.retried += r.retried;
      out.halvings += r.halvings;
      if (r.stop != StopReason::none) {
        StopReason none = StopReason::none;
        stop.compare_exchange_strong(none, r.stop);
        if (out.stop == StopReason::none) {
          out.stop = r.stop;
          out.stop_detail = std::move(r.stop_detail);
        }
      }
      if (out.texts.empty()) break;
      from = to;
    }
    return out;
  };

  // Sends one group of batches on the pool and takes their answers as they come.
  const auto send_all = [&](std::vector<Batch>& batches) {
    if (batches.empty()) return;
    const std::size_t first = completed_batches;  // batches are numbered across both groups
    std::vector<std::vector<std::string>> sent(batches.size());
    CompletionQueue<FinishedBatch> finished;
    // More threads than batches would only idle.
    WorkerPool pool(std::min(options_.max_threads, batches.size()));
    for (std::size_t b = 0; b < batches.size(); ++b) {
      BatchRequest request;
      request.batch_index = static_cast<int>(first + b);
      for (std::size_t t : batches[b].texts) request.batch.emplace_back(q.texts[t]);
      sent[b] = request.batch;
      request.model_name = options_.model;
      request.prompt_template = options_.prompt;
      request.max_retries = options_.max_retries;
      request.retry_interval = options_.retry_interval;
      request.use_grounding = options_.use_grounding;
      request.check_text = check;
      request.cancel = cancel_;
      pool.submit([&translate_batch, &finished, b, request = std::move(request)] {
        FinishedBatch done;
        done.index = b;
        try {
          done.result = translate_batch(request);
        } catch (...) {
          done.error = std::current_exception();
        }
        finished.push(std::move(done));
      });
    }
    // Leaving this block (also by an exception) waits for every submitted batch.
    for (std::size_t n = 0; n < batches.size(); ++n) {
      FinishedBatch done = finished.pop();
      const std::vector<std::string>& texts = sent[done.index];
      if (done.error) {
        log::error("批次 " + std::to_string(first + done.index + 1) +
                       " 翻译时发生严重错误: " + error_text(done.error),
                   done.error);
        done.result = BatchResult::failed(texts);
      } else {
        if (done.result.stop != StopReason::none && done.result.stop != StopReason::service_failing &&
            !stop_logged && result.stop_reason.empty()) {
          stop_logged = true;
          result.stop_reason = log_stop(done.result.stop, options_.model);
        }
        if (service_cause.empty() && !done.result.stop_detail.empty()) service_cause = done.result.stop_detail;
        if (done.result.requests > 0) {
          ++result.batches;
          result.texts_sent += texts.size();
        }
        result.requests_sent += done.result.requests;
        result.requests_retried += done.result.retried;
        result.halvings += done.result.halvings;
      }
      if (done.result.texts.size() != texts.size() || done.result.results.size() != texts.size()) {
        complete = false;
      } else {
        // Committed now, while other batches are still in work: a run that
        // ends early keeps every batch that finished.
        std::vector<std::pair<std::string, std::string>> entries;
        const std::vector<std::size_t>& positions = batches[done.index].texts;
        for (std::size_t j = 0; j < texts.size(); ++j) {
          const std::size_t t = positions[j];
          q.outcomes[t] = outcome_of(done.result.results[j]);
          if (done.result.results[j] == TextResult::format_mismatch && j < done.result.problems.size())
            q.problems[t] = std::move(done.result.problems[j]);
          if (done.result.results[j] == TextResult::translated) entries.emplace_back(texts[j], done.result.texts[j]);
          q.answers[t] = std::move(done.result.texts[j]);
        }
        remember(std::move(entries), origin);
      }
      ++completed_batches;
      report("阶段 3/4: 已完成翻译批次 " + std::to_string(completed_batches) + "/" + std::to_string(total_batches),
             static_cast<double>(completed_batches) / static_cast<double>(total_batches));
    }
    pool.shutdown();
  };

  // Names first: once they are translated, the later batches carry them in
  // their glossary, so a tooltip or a page calls an item what its name says.
  send_all(names);
  if (options_.use_glossary && glossary_) {
    for (const Batch& b : names) {
      for (std::size_t t : b.texts) {
        if (q.outcomes[t] != AiOutcome::translated || !q.answers[t] || *q.answers[t] == q.texts[t]) continue;
        const std::size_t before = glossary_->size();
        glossary_->add_ai_term(q.texts[t], *q.answers[t], q.namespaces[t].size() == 1 ? q.namespaces[t].front() : "");
        result.ai_names_added += glossary_->size() - before;
      }
    }
  }
  send_all(rest);

  result.stopped_on_request = cancel_ && cancel_->cancelled();
  result.stopped_early = stop.load() != StopReason::none;
  if (stop.load() == StopReason::service_failing && result.stop_reason.empty())
    result.stop_reason = log_service_stop(service_cause, origin.endpoint);
  result.glossary_batches = glossary_requests.load();
  result.learned_batch_size = sizer.learned();
  if (result.learned_batch_size > 0)
    log::info("模型的回答曾在输出上限处被截断，之后的批次每批 " + std::to_string(result.learned_batch_size) +
              " 条（设置为 " + std::to_string(options_.batch_size) + " 条）。");
  if (complete) {
    q.filled_back = true;
  } else {
    // Positions cannot be trusted: no answer of the service is written back.
    log::error("AI翻译返回结果异常，部分文本可能未被翻译。");
    for (std::size_t t : q.to_send) {
      q.outcomes[t] = AiOutcome::batch_failed;
      q.answers[t].reset();
    }
  }
}

void AiStage::write_back(const std::vector<AiItem>& items, Queue& q, NamespaceDicts& final_lookup,
                         ContentQueue* content, AiStageResult& result) {
  // One pass over the queue.
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::size_t t = q.text_of_item[i];
    const AiItem& item = items[i];
    result.outcomes[i] = q.outcomes[t];
    if (q.outcomes[t] == AiOutcome::format_check_failed)
      log::warning("命名空间 " + std::string(item.namespace_) + " 的键 " + std::string(item.key) +
                   " 的译文与原文的格式代码不符，保留英文原文: " + q.problems[t]);
    if (q.outcomes[t] == AiOutcome::cut_off)
      log::warning("命名空间 " + std::string(item.namespace_) + " 的键 " + std::string(item.key) +
                   " 的译文单独发送时仍在模型的输出上限处被截断，保留英文原文。");
    // The answer written, when one is: into the key's placeholder in the
    // tables, or into the content text's entry in its queue.
    const std::string* written = nullptr;
    if (q.answers[t]) {
      if (q.outcomes[t] == AiOutcome::from_memory) ++result.memory_hits;
      json::Value* slot = nullptr;
      if (item.is_language_key()) {
        LangDict* table = final_lookup.find(item.namespace_);
        slot = table ? table->find(item.key) : nullptr;
        if (!slot) continue;  // every queued key has its placeholder; nothing to do otherwise
      } else if (!content) {
        continue;
      }
      if (*q.answers[t] == item.english) {
        // The placeholder already holds that text (also what a failed batch
        // hands back).
        if (q.outcomes[t] == AiOutcome::translated || q.outcomes[t] == AiOutcome::from_memory)
          result.outcomes[i] = AiOutcome::unchanged;
      } else {
        if (q.outcomes[t] == AiOutcome::from_memory) ++result.from_memory;
        else ++result.translated_by_ai;
        written = &*q.answers[t];
        if (slot) *slot = json::Value(*written);
      }
    }
    if (!item.is_language_key() && content) content->record(item.content, result.outcomes[i], written);
  }
  // Said only when some answer was written: a run whose batches all failed has nothing to fill back.
  if (q.filled_back && result.translated_by_ai > 0) log::info("AI翻译结果已成功回填。");
}

AiStageResult AiStage::run(const std::vector<AiItem>& items, NamespaceDicts& final_lookup,
                           ContentQueue* content) {
  AiStageResult result;
  result.outcomes.assign(items.size(), AiOutcome::no_key);
  const auto skip = [this] {
    report("阶段 3/4: 跳过AI翻译", 1);
    log::info("未提供API密钥或没有待翻译内容，跳过AI翻译阶段。");
  };
  // Nothing to send and no memory to fill texts from: every queued key
  // stays English, as the outcomes above already say.
  if (items.empty() || (options_.api_keys.empty() && options_.memory_mode == TranslationMemoryMode::off)) {
    skip();
    return result;
  }

  Queue q = dedupe_and_look_up(items, content);
  const bool glossary = options_.use_glossary && glossary_;
  if (glossary) {
    // Names an earlier run translated are this run's names too.
    for (std::size_t t = 0; t < q.texts.size(); ++t) {
      if (!q.names[t] || !q.answers[t] || *q.answers[t] == q.texts[t]) continue;
      const std::size_t before = glossary_->size();
      // A name of one namespace holds there; one shared by several, everywhere.
      glossary_->add_ai_term(q.texts[t], *q.answers[t], q.namespaces[t].size() == 1 ? q.namespaces[t].front() : "");
      result.ai_names_added += glossary_->size() - before;
    }
  }
  std::vector<std::size_t> name_texts, other;
  for (std::size_t t : q.to_send) (glossary && q.names[t] ? name_texts : other).push_back(t);
  std::vector<Batch> names = make_batches(q, name_texts);
  std::vector<Batch> rest = make_batches(q, other);

  const bool sending = !q.to_send.empty() && !options_.api_keys.empty();
  if (memory_) {
    std::size_t hits = 0;
    for (std::size_t i = 0; i < items.size(); ++i) hits += q.answers[q.text_of_item[i]] ? 1 : 0;
    const std::string line = "翻译记忆命中 " + std::to_string(hits) + " 条，需要 AI 翻译 " +
                             std::to_string(q.to_send.size()) + " 条（" +
                             std::to_string(sending ? names.size() + rest.size() : 0) + " 批）。";
    report(line, 0);
    log::info(line);
  }
  if (sending) send(q, names, rest, result);
  else skip();
  write_back(items, q, final_lookup, content, result);
  return result;
}

}  // namespace varnel
