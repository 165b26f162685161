// One batch of English texts in, as many texts out: what the AI stage asks of
// a translator, and what it gets back.
//
// The AI client (OpenAiCompatibleClient) implements BatchTranslator over the
// network; stage tests implement it with a script of outcomes, no socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/ai/cancel_token.h"
#include "services/ai/request_builder.h"

namespace varnel::ai {

// A check of one answered text against its English text: what is wrong with
// the translation, or nothing when it may be used.
using TextCheck =
    std::function<std::optional<std::string>(std::string_view english, std::string_view translation)>;

// The values of one batch.
struct BatchRequest {
  int batch_index = 0;                 // from 0; messages show batch_index + 1
  std::vector<std::string> batch;      // English texts in queue order
  std::string model_name;              // without any "models/" prefix
  std::string prompt_template;         // holds the field {input_texts}
  int max_retries = 3;                 // attempts in all, the first included; 0 = no limit
  double retry_interval = 2;           // seconds to wait after a failed attempt; <= 0 = no wait
  bool use_grounding = false;          // offer the model the search tool
  // Checks every answered text (the AI stage passes the game's format-code
  // check); texts that fail it are sent again on their own. Empty: no check.
  TextCheck check_text;
  // Trips when the run is stopped: nothing more is sent for this batch, a
  // request in flight gets the token's grace. Empty: the batch cannot be stopped.
  std::shared_ptr<const CancelToken> cancel;
  // Messages sent before the prompt (the glossary of the batch's terms).
  std::vector<ChatMessage> context;
  // The context of a part of the batch (its halves after an answer was cut
  // off), so each part carries what its own texts need. Empty: the parts
  // carry the batch's context.
  std::function<std::vector<ChatMessage>(const std::vector<std::string>& texts)> context_for;
};

// Why nothing more may be sent for the rest of a run.
enum class StopReason : std::uint8_t {
  none,
  quota_exhausted,   // every key's per-day quota is used up
  unknown_model,     // the service does not know the model
  keys_rejected,     // every key is set aside, some of them rejected as invalid
  setting_unusable,  // a setting (endpoint, prompt) cannot work; found before the first request
  // The service answered no batch: a batch used up its attempts on failures
  // of the service itself (refused connection, no answer, an HTML page, an
  // answer that is no chat answer) before any request succeeded.
  service_failing,
  cancelled,         // the run was stopped (the stop button, Ctrl+C)
};

// How one text of a batch came back.
enum class TextResult : std::uint8_t {
  translated,       // the service's answer
  batch_failed,     // the batch used up its attempts: the English text is kept
  format_mismatch,  // every answer failed the text's check: the English text is kept
  not_sent,         // the run stopped sending (StopReason): the English text is kept
  cut_off,          // alone in its request, its answer still stopped at the model's limit: English kept
};

// The outcome of one batch: the texts to use and, per text, whether it is the
// service's answer. Callers that keep translations (the translation memory)
// keep only the texts marked translated.
struct BatchResult {
  std::vector<std::string> texts;     // as many as the batch, in batch order
  std::vector<TextResult> results;    // one per text
  std::vector<std::string> problems;  // one per text: what the check found (format_mismatch), else empty
  StopReason stop = StopReason::none; // set when the call ended because the run must stop
  std::size_t requests = 0;           // requests this call sent; 0: the batch never went out
  std::size_t retried = 0;            // of those, the second and later attempts
  // Times an answer cut off at the model's output limit made a part of the
  // batch be sent again as two halves.
  std::size_t halvings = 0;
  // What the model's output limit showed: the most texts one answer held
  // whole, and the fewest texts whose answer was cut off (0: none).
  std::size_t largest_fit = 0;
  std::size_t smallest_cut = 0;
  // With StopReason::service_failing: the failure in plain words
  // ("连接被拒绝", "服务器返回的是 HTML 网页而不是 JSON", ...).
  std::string stop_detail;

  // Every text is the batch's own English, marked batch_failed.
  static BatchResult failed(const std::vector<std::string>& batch);
  // Every text marked translated.
  static BatchResult translated(std::vector<std::string> texts);
  // Every text is the batch's own English, marked not_sent, with the reason.
  static BatchResult not_sent(const std::vector<std::string>& batch, StopReason reason);
};

class BatchTranslator {
 public:
  virtual ~BatchTranslator() = default;

  // Translates one batch; may be called from many threads at once. Failures
  // of the service are handled inside and told by the result; the result
  // always has one entry per text of request.batch.
  virtual BatchResult translate(const BatchRequest& request) = 0;
};

}  // namespace varnel::ai
