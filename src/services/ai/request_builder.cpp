/*
 * Builds the JSON body of a chat request from a prompt template and a batch of texts. fill_prompt
 * scans the template once and puts in the array from json_array_text; batch_messages places that
 * prompt after the context, and chat_body wraps the messages with the model name and the format
 * and tool settings. A malformed template throws, so no partly filled prompt is returned.
 */
#include "services/ai/request_builder.h"

#include <optional>
#include <utility>

#include "utils/json.h"

namespace varnel::ai {

std::string json_array_text(const std::vector<std::string>& batch) {
  std::string out = "[";
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (i) out += ", ";
    json::append_quoted(out, batch[i], json::SurrogatePolicy::kEscape);
  }
  out += ']';
  return out;
}

std::string fill_prompt(std::string_view tmpl, const std::vector<std::string>& batch) {
  static constexpr std::string_view kField = "input_texts";
  std::string out;
  out.reserve(tmpl.size());
  std::optional<std::string> array_text;  // made on first use
  std::size_t i = 0;
  while (i < tmpl.size()) {
    const char c = tmpl[i];
    // The "}" that closes a placeholder is consumed together with its name, so one met here is
    // either doubled or stray.
    if (c == '}') {
      if (i + 1 < tmpl.size() && tmpl[i + 1] == '}') {
        out += '}';
        i += 2;
        continue;
      }
      throw PromptTemplateError("提示词模板格式错误: 出现了单独的 '}' (要输出花括号请写成 '}}')");
    }
    if (c != '{') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 < tmpl.size() && tmpl[i + 1] == '{') {
      out += '{';
      i += 2;
      continue;
    }
    // Stopping at either brace catches a second "{" before the close. For "{input_texts}" at i =
    // 0, close is 12, the name is the 11 characters from 1, and the scan resumes at 13.
    const std::size_t close = tmpl.find_first_of("{}", i + 1);
    if (close == std::string_view::npos || tmpl[close] == '{')
      throw PromptTemplateError("提示词模板格式错误: '{' 没有对应的 '}' (要输出花括号请写成 '{{')");
    const std::string_view name = tmpl.substr(i + 1, close - i - 1);
    if (name.empty())
      throw PromptTemplateError("提示词模板格式错误: 出现了空的占位符 '{}'，只支持 {input_texts}");
    if (name != kField)
      throw PromptTemplateError("提示词模板格式错误: 未知的占位符 '{" + std::string(name) +
                                "}'，只支持 {input_texts}");
    // The array goes straight to the output and is not scanned again, so braces inside the batch's
    // texts cannot be taken for placeholders.
    if (!array_text) array_text = json_array_text(batch);
    out += *array_text;
    i = close + 1;
  }
  return out;
}

std::string model_for_endpoint(std::string_view model_name, bool custom_endpoint) {
  return custom_endpoint ? std::string(model_name) : "models/" + std::string(model_name);
}

std::vector<ChatMessage> batch_messages(std::string prompt, std::vector<ChatMessage> context) {
  context.push_back({"user", std::move(prompt)});
  return context;
}

std::string chat_body(std::string_view model, const std::vector<ChatMessage>& messages, bool use_grounding) {
  json::Array list;
  list.reserve(messages.size());
  for (const ChatMessage& m : messages) list.push_back(json::Object{{"role", m.role}, {"content", m.content}});
  json::Object body;
  body.set("model", std::string(model));
  body.set("messages", std::move(list));
  body.set("response_format", json::Object{{"type", "json_object"}});
  // With grounding off, both members are left out rather than sent as null.
  if (use_grounding) {
    body.set("tools", json::Array{json::Object{{"type", "google_search_retrieval"}}});
    body.set("tool_choice", "auto");
  }
  return json::to_compact_text(body, json::SurrogatePolicy::kEscape);
}

}  // namespace varnel::ai
