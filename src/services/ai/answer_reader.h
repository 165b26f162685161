// Reading the service's answer to one batch, and telling failed attempts
// apart.
//
// A chat-completion answer carries the translations as the text of
// choices[0].message.content: a JSON array of texts, or an object whose first
// array member is one. Every rejection is logged with its reason. A failed
// attempt, whatever failed, is summed up as one Outcome, which the retry
// policy turns into the next step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json.h"

namespace varnel::ai {

// How one attempt of a batch ended.
enum class Outcome : std::uint8_t {
  ok,                 // every text answered and accepted
  quota_daily,        // 429 naming a per-day quota: the key is spent for the day
  rate_limited,       // 429 or 503 otherwise: wait and try again
  unknown_model,      // the service does not know the model
  key_rejected,       // 401, 403 or "API key not valid": the key is no good
  tools_unsupported,  // the model or endpoint refuses tools (grounding)
  cut_off,            // the answer stopped at the model's output limit
  malformed,          // an answer that is not the expected translations
  format_mismatch,    // some translations lost their English's format codes
  transport,          // no answer: timeout, refused connection, network failure
  cancelled,          // the run was stopped and the request aborted
  other,              // any other refusal or failure (a 500, a prompt that cannot be filled)
};

// The outcome's name, for test messages and debugging.
std::string_view outcome_name(Outcome outcome);

// An answer without the expected structure (no first choice, no message,
// content that is not a text).
class AnswerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What the reader takes from a chat-completion answer.
struct ChatAnswer {
  std::optional<std::string> content;  // choices[0].message.content; nothing when null or missing
  std::string finish_reason;           // choices[0].finish_reason, when it is a text
};

// Reads choices[0]. Throws AnswerError when the answer has no first choice
// or message, or when its content is neither a text nor null.
ChatAnswer read_chat_answer(const json::Value& answer);

// The translated texts when the text is a JSON array of expected_length
// texts (or an object whose first array member is one); else nothing, with
// the reason logged. Texts quoted in the log have the secrets redacted.
std::optional<std::vector<std::string>> read_translations(const std::optional<std::string>& text,
                                                          std::size_t expected_length,
                                                          const std::vector<std::string>& secrets);

// True when the model stopped at its output limit (finish_reason "length",
// or "MAX_TOKENS" as Gemini's own interface says).
bool stopped_at_limit(std::string_view finish_reason);

// True when text starts as a JSON array or object and ends before it closes
// (inside a string, or with brackets still open): an answer cut off.
bool json_stops_early(std::string_view text);

struct AnswerRead {
  std::optional<std::vector<std::string>> texts;  // the translations, when accepted
  Outcome outcome = Outcome::ok;                  // ok, or cut_off or malformed
};

// read_translations on the answer's content; a rejected answer is cut_off
// when the model stopped at its limit or the JSON stops early, else malformed.
AnswerRead read_answer(const ChatAnswer& answer, std::size_t expected_length,
                       const std::vector<std::string>& secrets);

// The outcome of a request the HTTP client could not complete: status is the
// answer's HTTP status (0 when none arrived), body the server's error text,
// message the whole error message, model_name the model asked for.
Outcome classify_http_error(long status, std::string_view body, std::string_view message,
                            std::string_view model_name);

// tools_unsupported when the message says so ("tool use is not supported",
// any letter case), else `kind`.
Outcome classify_error_message(std::string_view message, Outcome kind);

}  // namespace varnel::ai
