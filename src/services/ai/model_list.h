// The service's list of models, as the model chooser shows it: best first.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "utils/json.h"

namespace varnel::ai {

// A model's rank in the list: 9 for gemini-1.5-pro, 8 for gemini-1.5-flash, else 0.
int get_model_weight(std::string_view model_name);

// The model names of a models answer ({"data": [...]} or {"models": [...]},
// each entry with a text "id"), every "models/" removed from each id, sorted
// by weight, then by name. Throws std::runtime_error for an answer without
// that shape.
std::vector<std::string> model_names(const json::Value& answer);

}  // namespace varnel::ai
