// The chat-completion request of one batch: the prompt filled with the
// batch's texts, and the body around it.
//
// The body's messages are a list, the filled prompt always last: a later
// message list can put context in front of it (a system message with
// terms to use, say) while the answer keeps the same shape.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::ai {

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

// The model name as the endpoint expects it: "models/" + name on the
// official endpoint, the name alone on a custom one.
std::string model_for_endpoint(std::string_view model_name, bool custom_endpoint);

struct ChatMessage {
  std::string role;  // "system", "user"
  std::string content;
};

// The messages of one batch: `context` in its order (none today), then the
// user message holding the filled prompt.
std::vector<ChatMessage> batch_messages(std::string prompt, std::vector<ChatMessage> context = {});

// The request body, compact JSON with these members in this order: model,
// messages, response_format {"type": "json_object"}, and while grounding is
// on tools [{"type": "google_search_retrieval"}] and tool_choice "auto".
std::string chat_body(std::string_view model, const std::vector<ChatMessage>& messages, bool use_grounding);

}  // namespace varnel::ai
