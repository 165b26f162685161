/*
 * Reads the JSON reply of a chat service and sorts failures into outcomes. read_chat_answer()
 * takes the text and finish reason out of the reply envelope, then read_answer() parses that text
 * as a list of translations and decides whether a failure was a cut-off or a malformed answer.
 * Refused requests go through classify_http_error() instead, which matches phrases in the body and
 * message in a fixed order. No state is kept between calls.
 */
#include "services/ai/answer_reader.h"

#include <spdlog/fmt/fmt.h>

#include "services/ai/redaction.h"
#include "utils/logger_setup.h"
#include "utils/text.h"

namespace varnel::ai {

namespace {

// A 429 whose body names a quota per day (Gemini: "...PerDay..." quota ids).
bool names_per_day_quota(std::string_view body) {
  // Lowering the case first lets "perday" match an id containing "PerDay".
  const std::string lower = text::ascii_lower(body);
  for (std::string_view phrase : {"perday", "per day", "per_day", "per-day", "daily"})
    if (lower.find(phrase) != std::string::npos) return true;
  return false;
}

// A 404 that names the model, or any refusal saying the model is not found.
bool names_unknown_model(long status, std::string_view body, std::string_view model_name) {
  const std::string lower = text::ascii_lower(body);
  if (status >= 400 && status < 500 &&
      (lower.find("model not found") != std::string::npos || lower.find("model_not_found") != std::string::npos))
    return true;
  const std::string model = text::ascii_lower(model_name);
  // The empty check matters: searching for an empty name succeeds in any text, so every 404 would
  // count as an unknown model.
  return status == 404 && !model.empty() && lower.find(model) != std::string::npos;
}

// A refusal of the key itself: 401/403, or the service saying the key is not
// valid (Gemini answers 400 "API key not valid").
bool names_rejected_key(long status, std::string_view body) {
  if (status == 401 || status == 403) return true;
  const std::string lower = text::ascii_lower(body);
  // Other client errors need one of these phrases, so an ordinary 400 is not blamed on the key.
  return status >= 400 && status < 500 &&
         (lower.find("api key not valid") != std::string::npos || lower.find("api_key_invalid") != std::string::npos ||
          lower.find("invalid api key") != std::string::npos || lower.find("incorrect api key") != std::string::npos);
}

}  // namespace

std::string_view outcome_name(Outcome outcome) {
  switch (outcome) {
    case Outcome::ok: return "ok";
    case Outcome::quota_daily: return "quota_daily";
    case Outcome::rate_limited: return "rate_limited";
    case Outcome::unknown_model: return "unknown_model";
    case Outcome::key_rejected: return "key_rejected";
    case Outcome::tools_unsupported: return "tools_unsupported";
    case Outcome::cut_off: return "cut_off";
    case Outcome::malformed: return "malformed";
    case Outcome::format_mismatch: return "format_mismatch";
    case Outcome::transport: return "transport";
    case Outcome::cancelled: return "cancelled";
    case Outcome::other: return "other";
  }
  return "?";
}

// Walks choices, first element, message, where a missing or wrongly typed step becomes null and
// ends in an AnswerError. Missing or null content is no error: the answer comes back without text.
ChatAnswer read_chat_answer(const json::Value& answer) {
  const json::Object* root = answer.if_object();
  const json::Value* choices = root ? root->find("choices") : nullptr;
  const json::Array* list = choices ? choices->if_array() : nullptr;
  if (!list || list->empty()) throw AnswerError("AI响应中没有任何结果 (choices 为空或缺失)");
  const json::Object* choice = list->front().if_object();
  const json::Value* message = choice ? choice->find("message") : nullptr;
  const json::Object* msg = message ? message->if_object() : nullptr;
  if (!msg) throw AnswerError("AI响应的第一个结果中没有 message");
  ChatAnswer out;
  // Read before the content, because an answer without text returns early and read_answer() still
  // needs the reason to recognise a cut-off. A reason that is not a string is ignored.
  if (const json::Value* reason = choice->find("finish_reason"))
    if (const std::string* s = reason->if_string()) out.finish_reason = *s;
  const json::Value* content = msg->find("content");
  if (!content || content->is_null()) return out;
  const std::string* s = content->if_string();
  if (!s) throw AnswerError("AI响应的 message.content 不是文本");
  out.content = *s;
  return out;
}

// All or nothing: one wrong element or a wrong count refuses the whole list, since a partial one
// could not be matched to its source texts.
std::optional<std::vector<std::string>> read_translations(const std::optional<std::string>& text,
                                                          std::size_t expected_length,
                                                          const std::vector<std::string>& secrets) {
  if (!text || text->empty()) {
    log::error("AI未返回任何文本内容");
    return std::nullopt;
  }
  json::Value parsed;
  try {
    parsed = json::parse(*text);
  } catch (const std::exception& e) {
    log::error("解析AI的JSON响应失败: " + redact(e.what(), secrets));
    // Redacted before cutting, so no part of a key survives at the cut.
    log::debug("无法解析的响应内容: " + std::string(text::prefix_chars(redact(*text, secrets), 500)));
    return std::nullopt;
  }

  const json::Array* list = parsed.if_array();
  if (const json::Object* obj = parsed.if_object()) {
    for (const auto& [name, value] : *obj) {
      // Accepts a list wrapped in an object, such as {"items": ["a", "b"]}, and takes the first
      // member that is an array. Each miss sets the pointer back to null, so it is null after the
      // loop if none was found.
      if ((list = value.if_array())) break;
    }
  }
  if (!list) {
    log::warning("AI响应JSON中找不到列表。响应内容: " +
                 std::string(text::prefix_chars(redact(*text, secrets), 200)) + "...");
    return std::nullopt;
  }
  std::vector<std::string> out;
  out.reserve(list->size());
  for (const json::Value& v : *list) {
    const std::string* s = v.if_string();
    if (!s) {
      log::warning("AI响应列表中的元素不全是字符串");
      return std::nullopt;
    }
    out.push_back(*s);
  }
  if (out.size() != expected_length) {
    log::warning(fmt::format("AI响应长度不匹配！预期: {}, 得到: {}", expected_length, out.size()));
    return std::nullopt;
  }
  // A lone-surrogate escape ("\ud800") decodes to text that no file can hold;
  // taking it would make the whole pack fail to write, so the answer is
  // refused like any other malformed one and the batch tries again.
  for (const std::string& s : out) {
    if (!text::is_valid_utf8(s)) {
      log::warning("AI响应中含有无法编码为 UTF-8 的字符（孤立代理项）");
      return std::nullopt;
    }
  }
  return out;
}

bool stopped_at_limit(std::string_view finish_reason) {
  const std::string reason = text::ascii_lower(finish_reason);
  return reason == "length" || reason == "max_tokens";
}

// Counts open brackets outside strings: ["a","b ends inside a string at depth 1 and was cut, while
// ["a" "b"] is invalid but closes fully, so it was not. Brackets within strings are skipped, and
// an escaped quote does not end one. Square and curly brackets share one counter, so mismatched
// pairs go unnoticed.
bool json_stops_early(std::string_view text) {
  const std::string_view t = text::trim(text);
  if (t.empty() || (t.front() != '[' && t.front() != '{')) return false;
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : t) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      if (depth == 0) return false;  // closes more than it opened: broken, not cut
      --depth;
    }
  }
  return in_string || depth > 0;
}

AnswerRead read_answer(const ChatAnswer& answer, std::size_t expected_length,
                       const std::vector<std::string>& secrets) {
  AnswerRead out;
  out.texts = read_translations(answer.content, expected_length, secrets);
  if (!out.texts) {
    // Asked only after reading failed, so a complete list is accepted even when the reason says
    // the limit was reached. A list that is too short counts as cut off if the reason is "length",
    // and as malformed if it is "stop" and the JSON is closed.
    const bool cut = stopped_at_limit(answer.finish_reason) || (answer.content && json_stops_early(*answer.content));
    out.outcome = cut ? Outcome::cut_off : Outcome::malformed;
  }
  return out;
}

// The order decides where several tests match. A 403 naming "model_not_found" is an unknown model,
// not a rejected key, and a 429 is checked for a daily quota before it counts as a passing rate
// limit.
Outcome classify_http_error(long status, std::string_view body, std::string_view message,
                            std::string_view model_name) {
  if (names_unknown_model(status, body, model_name)) return Outcome::unknown_model;
  if (status == 429 && names_per_day_quota(body)) return Outcome::quota_daily;
  if (names_rejected_key(status, body)) return Outcome::key_rejected;
  if (status == 429 || status == 503) return Outcome::rate_limited;
  // No answer at all (status 0), an answer that is not JSON (a success
  // status), or any other refusal.
  const Outcome kind = status == 0                     ? Outcome::transport
                       : status >= 200 && status < 300 ? Outcome::malformed
                                                       : Outcome::other;
  return classify_error_message(message, kind);
}

// This one phrase overrides the kind passed in; otherwise the kind is returned unchanged.
Outcome classify_error_message(std::string_view message, Outcome kind) {
  return text::ascii_lower(message).find("tool use is not supported") != std::string::npos
             ? Outcome::tools_unsupported
             : kind;
}

}  // namespace varnel::ai
