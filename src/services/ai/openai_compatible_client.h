// The client of the AI service: any server that speaks the OpenAI REST
// conventions (models list, chat completions), the Gemini API through its
// OpenAI-compatible interface being the official one.
//
// OpenAiCompatibleClient holds the user's API keys and the optional custom
// endpoint and puts the other parts of this folder together: it lists the
// service's models, and translates batches of English texts with one
// chat-completion request per attempt, moving between keys (KeyRing) and
// deciding after each attempt what comes next (next_step).
//
//   endpoint_policy  where requests may go, the official endpoint, URL joining
//   transport        HttpClient: one request over libcurl, HttpError
//   redaction        keys kept out of log lines and error texts
//   request_builder  prompt filling and the chat body
//   answer_reader    the translations in an answer; the Outcome of an attempt
//   rate_limiter     server-named delays, holds per key, requests per minute
//   key_ring         the keys of a run, rotation, keys set aside
//   retry_policy     Outcome and attempt -> the next Step
//   model_list       the model names of a models answer, best first
//   batch_translator BatchRequest, BatchResult, the BatchTranslator interface
//   cancel_token     stopping a run: nothing new starts, requests in flight get a grace
//
// Which runs need a key is decided here alone (can_send_without_key,
// can_translate); whatever else needs to know asks these.
//
// Secrets: on the official endpoint the key travels only as the query
// parameter `key` (the bearer credential is a fixed placeholder); on a custom
// endpoint it is the bearer credential. No log line or error text ever holds a
// whole key: every occurrence of any of the instance's keys is replaced by
// "***", and the rotation line shows the last four characters only.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "services/ai/batch_translator.h"
#include "services/ai/key_ring.h"
#include "services/ai/rate_limiter.h"
#include "services/ai/transport.h"

namespace varnel::ai {

// Thrown when no usable API key is given.
class ApiKeyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// True when requests to the endpoint need no API key: a model server on this
// computer or the local network (Ollama, llama.cpp and the like). The
// official endpoint (absent or blank) always needs one.
bool can_send_without_key(const std::optional<std::string>& api_endpoint);

// True when a client can be made: some entry of api_keys is a non-empty
// text, or the endpoint needs no key.
bool can_translate(const std::vector<std::string>& api_keys, const std::optional<std::string>& api_endpoint);

// Throws ApiKeyError "至少需要一个有效的API密钥" unless can_translate.
void require_api_key(const std::vector<std::string>& api_keys, const std::optional<std::string>& api_endpoint);

class OpenAiCompatibleClient : public BatchTranslator {
 public:
  // Throws ApiKeyError (require_api_key). A model server on this computer or
  // the local network runs without a key (an empty list counts as one empty
  // key) and gets no Authorization header. Entries are kept as given.
  OpenAiCompatibleClient(std::vector<std::string> api_keys,
                   std::optional<std::string> api_endpoint = std::nullopt);

  OpenAiCompatibleClient(const OpenAiCompatibleClient&) = delete;
  OpenAiCompatibleClient& operator=(const OpenAiCompatibleClient&) = delete;

  // The service's model names, best first; empty when no key succeeds. Never throws.
  std::vector<std::string> fetch_models();

  // The translations of request.batch, or request.batch itself when the
  // attempts are used up. Never throws; always batch.size() entries.
  std::vector<std::string> translate_batch(const BatchRequest& request);
  // The same, telling per text whether it is the service's answer.
  //
  // With a check_text, the good items of an answer are kept and the items
  // that fail the check are sent again as a smaller batch, under the same
  // attempt rules. A 429 or 503 answer waits the longer of retry_interval
  // and the delay the server names (at most max_rate_limit_wait), and no
  // thread starts a request with that key before the wait is over. A 429
  // naming a per-day quota for every key, or an unknown model, stops the
  // instance: the call returns with `stop` set, and every later call returns
  // at once without a request. So does a batch that used up its attempts on
  // failures of the service itself (refused connection, no answer, an HTML
  // page, an answer that is no chat answer) before any request of the
  // instance got a chat answer (StopReason::service_failing, the failure in
  // stop_detail, and no ERROR line: the caller says why it stops); with no
  // limit on attempts such a batch gives up after kAttemptsWithoutAnswer. Once request.cancel is tripped no request
  // starts, waits end at once, and the texts still waiting end as not sent
  // (StopReason::cancelled); an answer arriving within the grace still counts.
  BatchResult translate_batch_result(const BatchRequest& request);
  // BatchTranslator: translate_batch_result.
  BatchResult translate(const BatchRequest& request) override { return translate_batch_result(request); }

  static constexpr int kAttemptsWithoutAnswer = 3;

  // The reason the instance stopped sending, or none.
  StopReason stop_reason() const { return stop_reason_.load(); }

  // Why the endpoint cannot be used at all (malformed, or plain http to a
  // public host), without sending anything; nothing when it can.
  std::optional<std::string> endpoint_problem() const;

  void set_rate_limits(RateLimitOptions options) { rate_limiter_.set_options(options); }

  // True when a non-empty custom endpoint is set.
  bool has_custom_endpoint() const { return api_endpoint && !api_endpoint->empty(); }

  // The key at the shared position.
  std::string current_key() const { return key_ring_.current(); }
  // The shared position in api_keys_iterable.
  std::size_t key_position() const { return key_ring_.position(); }
  // Whether the key at position i has been set aside for the rest of the run
  // (daily quota used up, or rejected as invalid).
  bool key_set_aside(std::size_t i) const { return key_ring_.is_set_aside(i); }

  // Replaces every occurrence of any of the keys in text by "***".
  std::string redact(std::string_view text) const;

  // Chat requests sent so far (every attempt of every batch), and how many
  // of them were the second or a later attempt of their batch.
  std::size_t requests_sent() const { return requests_sent_.load(); }
  std::size_t requests_retried() const { return requests_retried_.load(); }

  // Timeouts of the two requests (10 and 120 seconds); tests shorten them.
  void set_timeouts(double models_seconds, double chat_seconds);
  double models_timeout() const { return models_timeout_; }
  double chat_timeout() const { return chat_timeout_; }
  // The waits of translation (retry interval, rate limits); tests record
  // them instead. Without it the waits sleep and end early when the
  // request's cancel token is tripped.
  void set_sleep_function(std::function<void(double seconds)> sleep);

  // ---- state ----
  // The custom base URL, trimmed; absent when none was given. Empty counts as absent.
  std::optional<std::string> api_endpoint;
  // The keys in the order received, neither trimmed nor filtered.
  std::vector<std::string> api_keys_iterable;

 private:
  struct Call;     // one translate_batch_result call
  struct Attempt;  // how one attempt ended

  // Moves the shared rotation to the next key (circularly) and logs it.
  // The model list rotates this way; batches move from the key they used
  // (see KeyRing).
  void rotate_key();
  // A fresh client for one request, bound to the given key.
  HttpClient client_for(std::string key, double timeout_seconds) const;
  // Sends one attempt of the call with key i and reads its answer.
  Attempt send(Call& call, std::size_t i, int attempt, const std::string& label);
  // Sets key i aside for the rest of the run, with one WARNING; stops the
  // instance when no key is left. Returns the stop, if any.
  StopReason set_key_aside(std::size_t i, bool rejected);
  void stop(StopReason reason);
  void wait(double seconds, const BatchRequest& request) const;
  // Every key is set aside: stops the instance and gives the reason.
  // The pending texts of a call whose answer was cut off, sent again as two
  // halves; a single text is marked cut_off.
  BatchResult halve(Call& call);
  StopReason no_key_left();

  KeyRing key_ring_;
  std::atomic<bool> key_rejected_{false};  // some key was set aside as invalid
  std::vector<std::string> secrets_;       // the keys, for redaction
  double models_timeout_ = 10;
  double chat_timeout_ = 120;
  std::function<void(double)> sleep_;     // empty: sleep, cut short by the cancel token
  // The host of a plain-http endpoint on the local network (not loopback):
  // the first client made there with a non-empty key logs that the key
  // travels unencrypted, once for the instance's life.
  std::optional<std::string> plain_lan_host_;
  mutable std::atomic<bool> plain_lan_warned_{false};

  RateLimiter rate_limiter_;
  std::atomic<StopReason> stop_reason_{StopReason::none};
  // Some request of the instance got a chat answer: from then on a failing
  // service is a passing trouble, not a service that cannot be used.
  std::atomic<bool> answered_{false};
  std::atomic<std::size_t> requests_sent_{0};
  std::atomic<std::size_t> requests_retried_{0};
};

}  // namespace varnel::ai
