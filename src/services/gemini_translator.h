// The client of the AI service: the Gemini API through its OpenAI-compatible
// interface, or any other server that follows the OpenAI REST conventions.
//
// GeminiTranslator holds the user's API keys and the optional custom endpoint,
// rotates over the keys after failures (one shared position for every thread
// that uses the instance), lists the service's models and translates batches
// of English texts with one chat-completion request per attempt.
//
// Secrets: on the official endpoint the key travels only as the query
// parameter `key` (the bearer credential is a fixed placeholder); on a custom
// endpoint it is the bearer credential. No log line or error text ever holds a
// whole key: every occurrence of any of the instance's keys is replaced by
// "***", and the rotation line shows the last four characters only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "services/ai/key_ring.h"
#include "utils/json.h"

namespace varnel {

// The official endpoint's base URL, a process-wide setting (the tests point it
// at a loopback server). Default: "https://generativelanguage.googleapis.com/v1beta/openai",
// where Google serves the OpenAI-compatible models list and chat completions.
void set_official_base_url(std::string url);
std::string official_base_url();

// The fixed bearer credential sent to the official endpoint; not a key.
inline constexpr std::string_view kOfficialBearerPlaceholder = "varnel-key-in-query";

// An error of one HTTP request: transport failure, timeout, refused address,
// non-success status or an answer that is not JSON. The message holds the
// HTTP status and the server's error text; keys are already redacted.
class HttpError : public std::runtime_error {
 public:
  HttpError(const std::string& message, long status = 0, std::string body = {},
            std::optional<std::string> retry_after = std::nullopt)
      : std::runtime_error(message), status_(status), body_(std::move(body)),
        retry_after_(std::move(retry_after)) {}
  // The HTTP status, or 0 when no answer arrived.
  long status() const { return status_; }
  // The server's error text (redacted, cut to a few thousand characters).
  const std::string& body() const { return body_; }
  // The answer's Retry-After header, when it had one.
  const std::optional<std::string>& retry_after() const { return retry_after_; }

 private:
  long status_;
  std::string body_;
  std::optional<std::string> retry_after_;
};

// The delay in seconds that a rate-limited answer asks for: its Retry-After
// header (seconds or an HTTP date), or its body's "retryDelay": "17s" or
// "Please retry in 17.3s" (also "...in 500ms"). The longest one named wins;
// nothing when none is named.
std::optional<double> server_retry_delay(const std::optional<std::string>& retry_after,
                                         std::string_view body);

// What differs between the game's format codes of an English text and its
// translation, as a short description; nothing when they agree. Compared:
// Java format specifiers (%s, %d, %1$s, %.2f, %%, ...) as a multiset; §
// formatting codes in order; the number of line breaks (real ones and \n
// escapes); {0}-style and $(...)-style placeholders and <tag>s as multisets.
// "% " followed by a word is prose ("50% more"), not a specifier.
std::optional<std::string> format_code_difference(std::string_view english,
                                                  std::string_view translation);

// Where a host of an address lies, judged by its literal form alone (no DNS
// lookup): loopback (127/8, ::1, "localhost"); the local network (10/8,
// 172.16/12, 192.168/16, 169.254/16, 100.64/10, fc00::/7, fe80::/10, names
// ending in .local, .lan or .home.arpa, names without a dot); else public.
// IPv6 literals come in brackets, as in a URL.
enum class HostReach { kLoopback, kLocalNetwork, kPublic };
HostReach classify_host(std::string_view host);

// True when url is a well-formed address of a model server on this computer
// or the local network (Ollama, llama.cpp and the like take no API key).
bool is_local_endpoint(std::string_view url);

// A one-request HTTP client over libcurl bound to a base URL, credentials and
// a timeout. Every request uses a fresh easy handle, so clients may be made
// and used on many threads at once; a client itself belongs to one thread.
//
// Addresses: https://, or plain http:// on a loopback or local-network host
// (model servers on this machine or the home/office network, which speak
// only http); a public host over http:// is refused, since the key would
// cross the internet in the clear. Plain http never goes through a proxy.
// TLS certificates are verified; redirects are not followed.
class HttpClient {
 public:
  // key_query: when set, sent as the query parameter `key` on every request.
  // secrets: texts replaced by "***" in every error message.
  HttpClient(std::string base_url, std::string bearer_token, std::optional<std::string> key_query,
             double timeout_seconds, std::vector<std::string> secrets = {});

  // GET base/path; returns the parsed JSON answer. Throws HttpError.
  json::Value get_json(std::string_view path) const;
  // POST base/path with a JSON body; returns the parsed JSON answer. Throws HttpError.
  json::Value post_json(std::string_view path, const std::string& body) const;

  // base/path with exactly one "/" between them, plus the `key` parameter.
  // Throws HttpError for an address that is not allowed.
  std::string url_for(std::string_view path) const;

  const std::string& base_url() const { return base_url_; }
  const std::string& bearer_token() const { return bearer_token_; }
  const std::optional<std::string>& key_query() const { return key_query_; }
  double timeout_seconds() const { return timeout_seconds_; }

  // Replaces every occurrence of the client's secrets in text by "***".
  std::string redact(std::string_view text) const;

 private:
  json::Value perform(std::string_view path, const std::string* post_body) const;

  std::string base_url_;
  std::string bearer_token_;
  std::optional<std::string> key_query_;
  double timeout_seconds_;
  std::vector<std::string> secrets_;  // longest first, URL-encoded forms included
};

// The values handed to translate_batch.
struct BatchRequest {
  int batch_index = 0;                 // from 0; messages show batch_index + 1
  std::vector<std::string> batch;      // English texts in queue order
  std::string model_name;              // without any "models/" prefix
  std::string prompt_template;         // holds the field {input_texts}
  int max_retries = 3;                 // attempts in all, the first included; 0 = no limit
  double retry_interval = 2;           // seconds to wait after a failed attempt; <= 0 = no wait
  bool use_grounding = false;          // offer the model the search tool
  // Check every answer against its English text's format codes
  // (format_code_difference); failing items are sent again on their own.
  bool check_format_codes = true;
};

// Why nothing more may be sent for the rest of a run.
enum class StopReason : std::uint8_t {
  none,
  quota_exhausted,   // every key's per-day quota is used up
  unknown_model,     // the service does not know the model
  keys_rejected,     // every key is set aside, some of them rejected as invalid
  setting_unusable,  // a setting (endpoint, prompt) cannot work; found before the first request
};

// How one text of a batch came back.
enum class TextResult : std::uint8_t {
  translated,       // the service's answer
  batch_failed,     // the batch used up its attempts: the English text is kept
  format_mismatch,  // every answer broke its format codes: the English text is kept
  not_sent,         // the run stopped sending (StopReason): the English text is kept
};

// The outcome of one batch: the texts to use and, per text, whether it is the
// service's answer. Callers that keep translations (the translation memory)
// keep only the texts marked translated.
struct BatchResult {
  std::vector<std::string> texts;     // as many as the batch, in batch order
  std::vector<TextResult> results;    // one per text
  std::vector<std::string> problems;  // one per text: what differed (format_mismatch), else empty
  StopReason stop = StopReason::none; // set when the call ended because the run must stop
  std::size_t requests = 0;           // requests this call sent; 0: the batch never went out

  // Every text is the batch's own English, marked batch_failed.
  static BatchResult failed(const std::vector<std::string>& batch);
  // Every text marked translated.
  static BatchResult translated(std::vector<std::string> texts);
  // Every text is the batch's own English, marked not_sent, with the reason.
  static BatchResult not_sent(const std::vector<std::string>& batch, StopReason reason);
};

// How the client treats rate limits (HTTP 429 and 503) for a whole run.
struct RateLimitOptions {
  // The longest wait a server-named delay may cause, in seconds.
  double max_rate_limit_wait = 60;
  // Requests per minute across all threads; 0 = no limit.
  double requests_per_minute = 0;
};

// Thrown by the constructor when no usable API key is given.
class ApiKeyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Thrown when a prompt template cannot be filled.
class PromptTemplateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The batch as a JSON array text: ["a", "b"] with ", " between the texts,
// non-ASCII text unchanged, control characters as \b \f \n \r \t or \u00xx.
std::string json_array_text(const std::vector<std::string>& batch);

// Fills the template: "{{" gives "{", "}}" gives "}", every {input_texts}
// gives json_array_text(batch). Any other brace (another field name, "{}",
// a "{" without "}", a lone "}", a conversion or format spec) throws
// PromptTemplateError.
std::string fill_prompt(std::string_view prompt_template, const std::vector<std::string>& batch);

// A model's rank in the list: 9 for gemini-1.5-pro, 8 for gemini-1.5-flash, else 0.
int get_model_weight(std::string_view model_name);

class GeminiTranslator {
 public:
  // Throws ApiKeyError "至少需要一个有效的API密钥" when no entry
  // of api_keys is a non-empty text, unless the endpoint is a model server on
  // this computer or the local network (is_local_endpoint): those run without
  // a key (an empty list counts as one empty key) and get no Authorization
  // header. Entries are kept as given.
  GeminiTranslator(std::vector<std::string> api_keys,
                   std::optional<std::string> api_endpoint = std::nullopt);

  GeminiTranslator(const GeminiTranslator&) = delete;
  GeminiTranslator& operator=(const GeminiTranslator&) = delete;

  // Moves the shared rotation to the next key (circularly) and logs it.
  // The model list rotates this way; batches move from the key they used
  // (see KeyRing).
  bool _rotate_key();

  // A fresh client for one request, bound to the key current at this moment.
  HttpClient _get_client(double timeout_seconds = 10) const;

  // The service's model names, best first; empty when no key succeeds. Never throws.
  std::vector<std::string> fetch_models();

  // The translations of request.batch, or request.batch itself when the
  // attempts are used up. Never throws; always batch.size() entries.
  std::vector<std::string> translate_batch(const BatchRequest& request);
  // The same, telling per text whether it is the service's answer.
  //
  // With check_format_codes, the good items of an answer are kept and the
  // items whose format codes differ are sent again as a smaller batch, under
  // the same attempt rules. A 429 or 503 answer waits the longer of
  // retry_interval and the delay the server names (at most
  // max_rate_limit_wait), and no thread starts a request with that key
  // before the wait is over. A 429 naming a per-day quota for every key, or
  // an unknown model, stops the instance: the call returns with `stop` set,
  // and every later call returns at once without a request.
  BatchResult translate_batch_result(const BatchRequest& request);

  // The reason the instance stopped sending, or none.
  StopReason stop_reason() const { return stop_reason_.load(); }

  // Why the endpoint cannot be used at all (malformed, or plain http to a
  // public host), without sending anything; nothing when it can.
  std::optional<std::string> endpoint_problem() const;

  void set_rate_limits(RateLimitOptions options);

  // The translated texts when the answer is a JSON array of expected_length
  // texts (or an object whose first array member is one); else nothing, with
  // the reason logged.
  std::optional<std::vector<std::string>> _parse_response(const std::optional<std::string>& text,
                                                          std::size_t expected_length);

  // True when a non-empty custom endpoint is set.
  bool has_custom_endpoint() const { return api_endpoint && !api_endpoint->empty(); }

  // The key at the shared position.
  std::string current_key() const;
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
  // The wait after a failed translation attempt; tests record it instead.
  void set_sleep_function(std::function<void(double seconds)> sleep);

  // ---- state ----
  // The custom base URL, trimmed; absent when none was given. Empty counts as absent.
  std::optional<std::string> api_endpoint;
  // The keys in the order received, neither trimmed nor filtered.
  std::vector<std::string> api_keys_iterable;

 private:
  HttpClient client_for(std::string key, double timeout_seconds) const;
  // Sets key i aside for the rest of the run, with one WARNING; stops the
  // instance when no key is left. Returns the stop, if any.
  StopReason set_key_aside(std::size_t i, bool rejected);
  // Every key is set aside: stops the instance and gives the reason.
  StopReason no_key_left();

  ai::KeyRing key_ring_;
  std::atomic<bool> key_rejected_{false};  // some key was set aside as invalid
  std::vector<std::string> secrets_;  // the keys, for redaction
  double models_timeout_ = 10;
  double chat_timeout_ = 120;
  std::function<void(double)> sleep_;
  // The host of a plain-http endpoint on the local network (not loopback):
  // the first client made there with a non-empty key logs that the key
  // travels unencrypted, once for the instance's life.
  std::optional<std::string> plain_lan_host_;
  mutable std::atomic<bool> plain_lan_warned_{false};

  // Waits while the key is held back by a rate limit, then for the next
  // free slot of requests_per_minute.
  void await_turn(const std::string& key);
  void stop(StopReason reason);

  RateLimitOptions rate_limits_;
  std::atomic<StopReason> stop_reason_{StopReason::none};
  std::mutex limits_mutex_;  // guards the two below
  std::map<std::string, std::chrono::steady_clock::time_point> held_until_;  // per key
  std::chrono::steady_clock::time_point next_slot_{};
  std::atomic<std::size_t> requests_sent_{0};
  std::atomic<std::size_t> requests_retried_{0};
};

}  // namespace varnel
