/*
 * Turns a models answer into sorted plain names: it picks the array, strips each id, then sorts
 * with get_model_weight as the first criterion. One bad entry throws and discards the names
 * gathered before it.
 */
#include "services/ai/model_list.h"

#include <algorithm>
#include <stdexcept>

#include "utils/text.h"

namespace varnel::ai {

int get_model_weight(std::string_view model_name) {
  const std::string lower = text::ascii_lower(model_name);
  if (lower.find("gemini-1.5-pro") != std::string::npos) return 9;
  if (lower.find("gemini-1.5-flash") != std::string::npos) return 8;
  return 0;
}

std::vector<std::string> model_names(const json::Value& answer) {
  const json::Object* root = answer.if_object();
  const json::Value* list = nullptr;
  // A present "data" decides even when it is no array; "models" is not tried then.
  if (root) list = root->contains("data") ? root->find("data") : root->find("models");
  if (!list || !list->is_array())
    throw std::runtime_error("模型列表响应中没有 data 或 models 数组");

  std::vector<std::string> names;
  for (const json::Value& entry : list->as_array()) {
    const json::Object* model = entry.if_object();
    const json::Value* id = model ? model->find("id") : nullptr;
    if (!id || !id->is_string()) throw std::runtime_error("模型列表中有条目缺少文本 id");
    // Every occurrence goes, in one left-to-right pass (what is left
    // after a removal is not searched again).
    const std::string& id_text = id->as_string();
    std::string name;
    std::size_t from = 0;
    // 7 is the length of "models/": "models/a" gives "a", and "momodels/dels/a" gives "models/a".
    for (std::size_t p; (p = id_text.find("models/", from)) != std::string::npos; from = p + 7)
      name.append(id_text, from, p - from);
    name.append(id_text, from, std::string::npos);
    names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    const int wa = get_model_weight(a), wb = get_model_weight(b);
    // Heavier first, equal weights in byte order: "gemini-1.5-flash" (8) comes before "a" (0).
    return wa != wb ? wa > wb : a < b;
  });
  return names;
}

}  // namespace varnel::ai
