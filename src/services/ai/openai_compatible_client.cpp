/*
 * Runs a batch of texts through a chat service until it is translated, given up or stopped.
 * translate_batch_result loops over attempts: send makes one request and reports an Attempt,
 * next_step picks what follows, and a cut-off answer goes to halve, which calls
 * translate_batch_result again on smaller batches. Progress of one batch lives in its own Call,
 * while the key ring, rate limiter, stop reason and counters are shared by the workers. Since a
 * stop can come from another worker, it is tested again after the waits. fetch_models is a
 * separate path that steps the shared key position.
 */
#include "services/ai/openai_compatible_client.h"

#include <algorithm>
#include <chrono>
#include <numeric>
#include <thread>
#include <utility>

#include <spdlog/details/os.h>
#include <spdlog/fmt/fmt.h>

#include "services/ai/answer_reader.h"
#include "services/ai/cancel_token.h"
#include "services/ai/endpoint_policy.h"
#include "services/ai/model_list.h"
#include "services/ai/redaction.h"
#include "services/ai/request_builder.h"
#include "services/ai/retry_policy.h"
#include "utils/logger_setup.h"

namespace varnel::ai {

namespace {

std::size_t current_thread_id() { return spdlog::details::os::thread_id(); }

void log_rotation(const std::string& new_key) {
  log::warning(fmt::format("线程 {} 正在轮换到下一个密钥: ...{}", current_thread_id(), last_chars(new_key, 4)));
}

bool any_key(const std::vector<std::string>& keys) {
  return std::any_of(keys.begin(), keys.end(), [](const std::string& k) { return !k.empty(); });
}

// The keys to rotate over: as given, or one empty key for a local model
// server that takes none.
std::vector<std::string> checked_keys(std::vector<std::string> keys, const std::optional<std::string>& endpoint) {
  // The check comes first, so an empty list gets past it only for an endpoint that needs no key.
  // The blank entry added then gives the rotation a valid position 0.
  require_api_key(keys, endpoint);
  if (keys.empty()) keys.emplace_back();
  return keys;
}

bool cancelled(const BatchRequest& request) { return request.cancel && request.cancel->cancelled(); }

}  // namespace

bool can_send_without_key(const std::optional<std::string>& api_endpoint) {
  const std::optional<std::string> endpoint = trimmed_endpoint(api_endpoint);
  return endpoint && !endpoint->empty() && is_local_endpoint(*endpoint);
}

bool can_translate(const std::vector<std::string>& api_keys, const std::optional<std::string>& api_endpoint) {
  return any_key(api_keys) || can_send_without_key(api_endpoint);
}

void require_api_key(const std::vector<std::string>& api_keys, const std::optional<std::string>& api_endpoint) {
  if (!can_translate(api_keys, api_endpoint)) throw ApiKeyError("至少需要一个有效的API密钥");
}

// Members are initialised in the order the class declares them, whatever is written here: the
// endpoint before the keys, which are checked against it, and the keys before the ring and the
// redaction list built from them. Reordering the declarations would read unset members. The ring
// accepts blank entries only if no key has text.
OpenAiCompatibleClient::OpenAiCompatibleClient(std::vector<std::string> api_keys, std::optional<std::string> endpoint)
    : api_endpoint(trimmed_endpoint(endpoint)),
      api_keys_iterable(checked_keys(std::move(api_keys), api_endpoint)),
      key_ring_(api_keys_iterable, !any_key(api_keys_iterable)),
      secrets_(secret_forms(api_keys_iterable)) {
  if (has_custom_endpoint()) plain_lan_host_ = plain_lan_host(*api_endpoint);
  const std::string shown = has_custom_endpoint() ? redact(*api_endpoint) : "Google官方";
  log::info(fmt::format("翻译器已初始化 (OpenAI 兼容模式)。API服务器: {}, 密钥数量: {}", shown,
                        api_keys_iterable.size()));
}

std::optional<std::string> OpenAiCompatibleClient::endpoint_problem() const {
  return ai::endpoint_problem(has_custom_endpoint() ? *api_endpoint : official_base_url(), secrets_);
}

std::string OpenAiCompatibleClient::redact(std::string_view text) const { return ai::redact(text, secrets_); }

void OpenAiCompatibleClient::set_timeouts(double models_seconds, double chat_seconds) {
  models_timeout_ = models_seconds;
  chat_timeout_ = chat_seconds;
}

void OpenAiCompatibleClient::set_sleep_function(std::function<void(double)> sleep) { sleep_ = std::move(sleep); }

// A set sleep function takes precedence over the cancel token, so a wait may run its full length
// after a cancel. The callers therefore test for cancellation again before the next request.
void OpenAiCompatibleClient::wait(double seconds, const BatchRequest& request) const {
  if (sleep_) sleep_(seconds);
  else if (request.cancel) request.cancel->wait_for(seconds);
  else std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

void OpenAiCompatibleClient::rotate_key() { log_rotation(key_ring_.key(key_ring_.advance())); }

HttpClient OpenAiCompatibleClient::client_for(std::string key, double timeout_seconds) const {
  if (has_custom_endpoint()) {
    // exchange returns the old value, so among several threads one logs. The key is tested before
    // it, so a client without a key does not use up the single warning.
    if (plain_lan_host_ && !key.empty() && !plain_lan_warned_.exchange(true))
      log::warning("API 密钥将以明文在局域网中传输：" + redact(*plain_lan_host_));
    return HttpClient(*api_endpoint, std::move(key), std::nullopt, timeout_seconds, secrets_);
  }
  return HttpClient(official_base_url(), std::string(kOfficialBearerPlaceholder), std::move(key),
                    timeout_seconds, secrets_);
}

std::vector<std::string> OpenAiCompatibleClient::fetch_models() {
  try {
    log::info("正在获取模型列表...");
    const std::string initial_key = current_key();
    // At most one request per entry. A failed request and an answer without a proper model list
    // are treated alike: log, rotate, try the next key. On success the shared position stays where
    // it is, so batches started afterwards begin with the key that worked, unless another worker
    // moves it.
    const std::size_t attempts = api_keys_iterable.size();
    for (std::size_t i = 0; i < attempts; ++i) {
      try {
        std::vector<std::string> names = model_names(client_for(key_ring_.current(), models_timeout_).get_json("models"));
        log::info(fmt::format("成功获取并排序了 {} 个模型", names.size()));
        return names;
      } catch (const std::exception& e) {
        log::error("获取模型列表失败: " + redact(e.what()));
      } catch (...) {
        log::error("获取模型列表失败: 未知错误");
      }
      rotate_key();
      // Compares key texts, not positions: with keys A, B, A and a start at 0, the round ends
      // after two requests because position 2 holds A again. A single key would match at once, so
      // there the loop count ends the round.
      if (api_keys_iterable.size() > 1 && current_key() == initial_key) break;
    }
    log::error("所有API密钥均无法获取模型列表");
  } catch (...) {
    // Logging or allocation failed; the caller still gets an (empty) list.
  }
  return {};
}

std::vector<std::string> OpenAiCompatibleClient::translate_batch(const BatchRequest& request) {
  return translate_batch_result(request).texts;
}

StopReason OpenAiCompatibleClient::set_key_aside(std::size_t i, bool rejected) {
  // Set before the ring is changed, so a worker that then finds no usable key already sees the
  // rejection in no_key_left. The flag is never reset: one rejected key among others with used-up
  // quotas makes the final reason keys_rejected.
  if (rejected) key_rejected_ = true;
  if (key_ring_.set_aside(i)) {
    const std::string last4 = last_chars(key_ring_.key(i), 4);
    if (rejected)
      log::warning(fmt::format("API 密钥 ...{} 被 AI 服务拒绝（无效或没有权限），本次运行不再使用。", last4));
    else
      log::warning(fmt::format("API 密钥 ...{} 今日的配额已用完，本次运行不再使用。", last4));
  }
  if (!key_ring_.all_set_aside()) return StopReason::none;
  return no_key_left();
}

StopReason OpenAiCompatibleClient::no_key_left() {
  // Another worker may have set the last key aside and not yet said why.
  stop(key_rejected_ ? StopReason::keys_rejected : StopReason::quota_exhausted);
  // Reads the stored reason back, because stop keeps an earlier one if another worker was faster.
  return stop_reason();
}

void OpenAiCompatibleClient::stop(StopReason reason) {
  // The first reason wins: the exchange succeeds only while the stored value is still none, so
  // later failures cannot overwrite the cause.
  StopReason expected = StopReason::none;
  stop_reason_.compare_exchange_strong(expected, reason);
}

// ------------------------------------------------------------ one batch ----

// The state of one call: the texts whose answer is still missing, by batch
// position (a check that fails leaves only those for the next attempt), and
// what the others got.
struct OpenAiCompatibleClient::Call {
  // A reference, not a copy: the request has to outlive the call.
  const BatchRequest& request;
  const std::size_t thread_id = current_thread_id();
  const int number = request.batch_index + 1;
  bool grounding = request.use_grounding;  // the fallback switches off this call's copy
  // Begins as a failed batch, so a text that never gets a good answer already holds its original.
  BatchResult out = BatchResult::failed(request.batch);
  std::vector<std::size_t> pending;

  explicit Call(const BatchRequest& r) : request(r), pending(r.batch.size()) {
    std::iota(pending.begin(), pending.end(), std::size_t{0});
  }

  std::vector<std::string> pending_texts() const {
    std::vector<std::string> texts;
    texts.reserve(pending.size());
    for (std::size_t i : pending) texts.push_back(request.batch[i]);
    return texts;
  }

  // Takes the answers that pass the check; the others stay pending.
  void take(std::vector<std::string> answers) {
    // answers[k] belongs to pending[k], so there must be as many answers as pending texts. With
    // pending 0, 2, 5 and a failed check on the second answer, pending becomes 2, and the first
    // answer of the next attempt is for text 2.
    std::vector<std::size_t> still;
    for (std::size_t k = 0; k < pending.size(); ++k) {
      const std::size_t i = pending[k];
      if (request.check_text) {
        if (std::optional<std::string> problem = request.check_text(request.batch[i], answers[k])) {
          out.problems[i] = std::move(*problem);
          still.push_back(i);
          continue;
        }
      }
      out.texts[i] = std::move(answers[k]);
      out.results[i] = TextResult::translated;
      // Clears what an earlier attempt left here, now that this answer passed.
      out.problems[i].clear();
    }
    pending = std::move(still);
  }

  // The pending texts end as not sent; the others keep what they have.
  BatchResult stopped(StopReason reason) {
    // The result is moved out at the end, so the call must not be used afterwards.
    for (std::size_t i : pending) out.results[i] = TextResult::not_sent;
    out.stop = reason;
    return std::move(out);
  }

  // The pending texts keep their English; the check says why, if it was the cause.
  BatchResult given_up() {
    // A recorded problem outlasts later attempts: a text that failed the check in attempt 1 and
    // met a refused connection in attempt 2 still ends as format_mismatch.
    for (std::size_t i : pending)
      out.results[i] = out.problems[i].empty() ? TextResult::batch_failed : TextResult::format_mismatch;
    return std::move(out);
  }
};

// What send tells the loop. halted means that no request went out and the call ends; stop means
// that a request failed in a way that ended the instance. With both unset, next_step decides from
// the outcome.
struct OpenAiCompatibleClient::Attempt {
  Outcome outcome = Outcome::other;
  std::string error;                   // {e} of the failure line
  std::string service_cause;           // the service itself failed: how, in plain words
  std::size_t sent = 0;                // texts in the request
  std::optional<StopReason> halted;    // the call ends before sending, without a failure line
  StopReason stop = StopReason::none;  // this failure stopped the instance
  long status = 0;                     // the HTTP status of a rate limit
  double hold = 0;                     // the rate limit's wait
};

// Builds the body, waits for the key's turn, posts, and keeps the good answers in the call.
// Failures of the request come back as an outcome with redacted error text, not as exceptions, so
// the loop has one place to decide.
OpenAiCompatibleClient::Attempt OpenAiCompatibleClient::send(Call& call, std::size_t key_index, int attempt,
                                                             const std::string& label) {
  const BatchRequest& request = call.request;
  Attempt a;
  try {
    log::info(fmt::format("线程 {} 开始翻译批次 {} {}...", call.thread_id, call.number, label));
    const std::string model = model_for_endpoint(request.model_name, has_custom_endpoint());
    HttpClient client = client_for(key_ring_.key(key_index), chat_timeout_);
    client.watch(request.cancel.get());
    const std::vector<std::string> texts = call.pending_texts();
    // Taken before take shrinks the pending list, because the size of the request is what shows
    // how much fits in one answer.
    a.sent = texts.size();
    const std::string body =
        chat_body(model, batch_messages(fill_prompt(request.prompt_template, texts), request.context),
                      call.grounding);
    if (call.grounding)
      log::info(fmt::format("批次 {} 已启用接地翻译模式 (Grounding via Google Search)", call.number));
    // The limiter tracks holds by this text. On the official endpoint the bearer token is the same
    // placeholder for all keys, so using it would make one key's hold block the others.
    const std::string key = client.key_query() ? *client.key_query() : client.bearer_token();
    rate_limiter_.await_turn(key, [this, &request](double s) { wait(s, request); });
    // The turn may have taken long, and another worker may have stopped the instance or the user
    // cancelled meanwhile. Leaving here, before the counters, keeps an unsent request out of the
    // totals.
    if (const StopReason s = stop_reason(); s != StopReason::none) {
      a.halted = s;
      return a;
    }
    if (cancelled(request)) {
      a.halted = StopReason::cancelled;
      return a;
    }
    // Counted before the post, so requests that fail are included.
    ++requests_sent_;
    ++call.out.requests;
    // A move to another key repeats the attempt number, so a first attempt resent after a rejected
    // key adds to requests_sent but not to requests_retried.
    if (attempt > 1) {
      ++requests_retried_;
      ++call.out.retried;
    }
    try {
      const ChatAnswer chat = read_chat_answer(client.post_json("chat/completions", body));
      // Set as soon as a chat answer was read, before its translations are examined: a service
      // that answers with unusable text still counts as one that works.
      answered_ = true;
      const AnswerRead read = read_answer(chat, texts.size(), secrets_);
      if (!read.texts) {
        a.outcome = read.outcome;
        a.error = "AI响应解析或验证失败";
        return a;
      }
      call.take(std::move(*read.texts));
      if (call.pending.empty()) {
        a.outcome = Outcome::ok;
        return a;
      }
      // Chooses the wording of the error only; whether the batch goes on is decided by next_step.
      // With max_retries 0 there is no last attempt.
      const bool last_attempt = request.max_retries != 0 && attempt >= request.max_retries;
      a.outcome = Outcome::format_mismatch;
      a.error = last_attempt
                    ? fmt::format("{} 条译文的格式代码与原文不符，这些条目保留英文原文", call.pending.size())
                    : fmt::format("{} 条译文的格式代码与原文不符，只重新发送这些条目", call.pending.size());
    } catch (const RequestCancelled& e) {
      a.outcome = Outcome::cancelled;
      a.error = e.what();
    } catch (const HttpError& e) {
      a.error = redact(e.what());
      a.outcome = classify_http_error(e.status(), e.body(), a.error, request.model_name);
      // Failures tied to a key, a quota or the model get no service cause, so they cannot lead to
      // service_failing.
      if (a.outcome == Outcome::transport || a.outcome == Outcome::malformed || a.outcome == Outcome::other)
        a.service_cause = e.cause();
      switch (a.outcome) {
        case Outcome::unknown_model:
          stop(StopReason::unknown_model);
          a.stop = StopReason::unknown_model;
          break;
        case Outcome::quota_daily:
        case Outcome::key_rejected:
          // Stays none while another key is usable, which lets the batch carry on with that one.
          a.stop = set_key_aside(key_index, a.outcome == Outcome::key_rejected);
          break;
        case Outcome::rate_limited:
          // Every thread holds back with this key until the wait is over.
          a.status = e.status();
          a.hold = rate_limiter_.hold(key, request.retry_interval, server_retry_delay(e.retry_after(), e.body()));
          break;
        default:
          break;
      }
    }
  } catch (const AnswerError& e) {
    a.error = redact(e.what());
    a.outcome = classify_error_message(a.error, Outcome::malformed);
    // If read_chat_answer threw, answered_ was not set by this request. A server that has yet to
    // give a chat answer can thus be given up as failing.
    a.service_cause = "服务器的回答不是 OpenAI 兼容的聊天回答（" + a.error + "）";
  } catch (const std::exception& e) {
    a.error = redact(e.what());
    a.outcome = classify_error_message(a.error, Outcome::other);
  } catch (...) {
    a.error = "未知错误";
    a.outcome = Outcome::other;
  }
  return a;
}

// Ends the call by splitting what is still pending. Texts that already passed stay in call.out and
// are not sent again.
BatchResult OpenAiCompatibleClient::halve(Call& call) {
  if (call.pending.size() == 1) {
    call.out.results[call.pending.front()] = TextResult::cut_off;
    return std::move(call.out);
  }
  // An odd count gives the larger half to the second part: 5 texts become 2 and 3.
  const std::size_t half = call.pending.size() / 2;
  log::info(fmt::format("批次 {} 拆成两半重新发送（{} 条与 {} 条）", call.number, half, call.pending.size() - half));
  ++call.out.halvings;
  for (const auto& [from, to] : {std::pair<std::size_t, std::size_t>{0, half}, {half, call.pending.size()}}) {
    BatchRequest part = call.request;
    part.batch.clear();
    for (std::size_t k = from; k < to; ++k) part.batch.push_back(call.request.batch[call.pending[k]]);
    // The context was made for the whole batch, so it is made anew for the texts of this half.
    if (part.context_for) part.context = part.context_for(part.batch);
    // Recursion ends because the parts shrink to single texts: 8 go to 4, 2 and 1 at worst. If the
    // first half stops the instance, the second returns here without sending.
    BatchResult r = translate_batch_result(part);
    for (std::size_t k = from; k < to; ++k) {
      // Maps a position in the half back to the batch. With pending 1, 4, 6, 7, 9 the second half
      // starts at k = 2, so its result 0 belongs to text 6.
      const std::size_t i = call.pending[k];
      call.out.texts[i] = std::move(r.texts[k - from]);
      call.out.results[i] = r.results[k - from];
      call.out.problems[i] = std::move(r.problems[k - from]);
    }
    call.out.requests += r.requests;
    call.out.retried += r.retried;
    call.out.halvings += r.halvings;
    call.out.largest_fit = std::max(call.out.largest_fit, r.largest_fit);
    // 0 means that no cut was seen and must not win as the minimum. A batch of 8 cut off whose
    // halves of 4 fit ends with largest_fit 4 and smallest_cut 8.
    if (r.smallest_cut > 0 && (call.out.smallest_cut == 0 || r.smallest_cut < call.out.smallest_cut))
      call.out.smallest_cut = r.smallest_cut;
    // The earlier half's stop is kept, together with its detail.
    if (r.stop != StopReason::none && call.out.stop == StopReason::none) {
      call.out.stop = r.stop;
      call.out.stop_detail = r.stop_detail;
    }
  }
  return std::move(call.out);
}

BatchResult OpenAiCompatibleClient::translate_batch_result(const BatchRequest& request) {
  try {
    // Nothing has been sent yet, so the whole batch is reported as not sent. A stop of the
    // instance is named in preference to a cancel.
    if (const StopReason s = stop_reason(); s != StopReason::none) return BatchResult::not_sent(request.batch, s);
    if (cancelled(request)) return BatchResult::not_sent(request.batch, StopReason::cancelled);
    Call call(request);
    // This call's own key: where the shared position stands now, and after a
    // failure the next key after the one this call used.
    std::size_t key_index = key_ring_.usable_from(key_ring_.position());
    int attempt = 0;
    while (true) {
      ++attempt;
      const std::string label = request.max_retries != 0 ? fmt::format("(尝试 {}/{})", attempt, request.max_retries)
                                                         : fmt::format("(尝试 {})", attempt);
      // Another worker may have set this key aside meanwhile.
      key_index = key_ring_.usable_from(key_index);
      if (key_index == KeyRing::npos) return call.stopped(no_key_left());
      if (cancelled(request)) return call.stopped(StopReason::cancelled);
      const Attempt a = send(call, key_index, attempt, label);
      if (a.halted) return call.stopped(*a.halted);
      // What the answer showed of the model's output limit.
      if (a.outcome == Outcome::ok || a.outcome == Outcome::format_mismatch)
        call.out.largest_fit = std::max(call.out.largest_fit, a.sent);
      if (a.outcome == Outcome::cut_off && (call.out.smallest_cut == 0 || a.sent < call.out.smallest_cut))
        call.out.smallest_cut = a.sent;
      if (a.outcome == Outcome::cut_off) {
        // The answer stopped at the model's output limit: the batch is too
        // long for one answer, not wrong. Its texts go again as two halves
        // (each with attempts of its own), down to single texts.
        log::warning(fmt::format("批次 {} {} 的回答在模型的输出上限处被截断（{} 条文本）", call.number, label,
                                 call.pending.size()));
        return halve(call);
      }
      if (a.outcome == Outcome::ok) {
        log::info(fmt::format("线程 {} 成功完成批次 {}", call.thread_id, call.number));
        return std::move(call.out);
      }
      if (a.outcome == Outcome::cancelled)
        log::info(fmt::format("批次 {} {} 已中止: {}", call.number, label, a.error));
      else
        log::warning(fmt::format("批次 {} {} 失败: {}", call.number, label, a.error));

      // A service that has never answered gets no endless attempts.
      const bool never_answered = !a.service_cause.empty() && !answered_.load();
      const int limit =
          never_answered && request.max_retries == 0 ? kAttemptsWithoutAnswer : request.max_retries;
      const Step step =
          next_step({a.outcome, attempt, limit, call.grounding, a.stop == StopReason::none, cancelled(request)});
      if (step == Step::give_up && never_answered) {
        // The service itself cannot be used: nothing more is sent, and the
        // caller names the cause once.
        stop(StopReason::service_failing);
        // These texts were sent, so they end as given up and not as not_sent.
        BatchResult out = call.given_up();
        out.stop = StopReason::service_failing;
        out.stop_detail = a.service_cause;
        return out;
      }
      switch (step) {
        case Step::done:
          return std::move(call.out);
        case Step::stop:
          // A stop step without a reason from this attempt is reported as a cancel.
          return call.stopped(a.stop != StopReason::none ? a.stop : StopReason::cancelled);
        case Step::fall_back:
          log::error(fmt::format(
              "模型 '{}' 或当前API端点不支持工具（接地翻译），请尝试更换模型或关闭接地翻译功能。本次将自动回退到普通模式。",
              redact(request.model_name)));
          // The key stays the same, since the endpoint or model refused the tool and not the key.
          // The change is confined to this call, so other batches still try grounding.
          call.grounding = false;
          continue;  // at once: no limit test, no rotation, no wait
        case Step::give_up:
          log::error(fmt::format("批次 {} 已用完每批最多尝试次数 ({})，将使用原文填充", call.number,
                                 request.max_retries));
          return call.given_up();
        case Step::next_key:
          // The key, not the batch, failed: the attempt is not counted, and
          // the next key is tried at once.
          --attempt;
          break;
        case Step::retry:
        case Step::retry_held:
          break;
      }
      // Retries change keys too, even after a format mismatch. With one key left the ring returns
      // the same position and the batch goes on with it.
      key_index = key_ring_.rotate_after(key_index);
      if (key_index == KeyRing::npos) return call.stopped(no_key_left());
      log_rotation(key_ring_.key(key_index));
      // Skips the waits below. The stop test is not lost, as send makes it again before posting.
      if (step == Step::next_key) continue;
      if (step == Step::retry_held) {
        if (a.hold > 0) {
          log::warning(
              fmt::format("批次 {} 遇到速率限制 (HTTP {})，等待 {:g} 秒后重试", call.number, a.status, a.hold));
          wait(a.hold, request);
        }
      } else if (request.retry_interval > 0) {
        wait(request.retry_interval, request);
      }
      // Another worker may have stopped the instance during the wait; a cancel is caught at the
      // top of the loop.
      if (const StopReason s = stop_reason(); s != StopReason::none) return call.stopped(s);
    }
  } catch (...) {
    // Only logging or memory exhaustion can get here; the batch keeps its texts.
    return BatchResult::failed(request.batch);
  }
}

}  // namespace varnel::ai
