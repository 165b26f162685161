#include "core/deciding/decision_engine.h"

#include "core/deciding/glossary.h"

#include <cstddef>
#include <string>
#include <utility>

#include "utils/logger_setup.h"
#include "utils/text.h"

namespace varnel {

namespace {

// Whether an English value still needs a translation. Only prose is queued:
// a text that is empty or whitespace alone has nothing to translate, and a
// value that is not text at all (a number, boolean, null, array or object a
// JSON language file may carry) is not prose either, so it goes into the pack
// unchanged and is never sent to the AI service. JSON-empty values (0, false,
// null, [], {}) thus behave exactly like the empty text.
bool needs_translation(const json::Value& english) {
  const std::string* s = english.if_string();
  return s != nullptr && !text::is_blank(*s);
}

}  // namespace

DecisionResult DecisionEngine::run(const NamespaceDicts& master_english_dicts,
                                   const NamespaceDicts& internal_chinese_dicts,
                                   const LangDict& pack_chinese_dict) const {
  return run(NamespaceDicts(master_english_dicts), NamespaceDicts(internal_chinese_dicts), pack_chinese_dict);
}

DecisionResult DecisionEngine::run(NamespaceDicts&& master_english_dicts,
                                   NamespaceDicts&& internal_chinese_dicts,
                                   const LangDict& pack_chinese_dict) const {
  log::info("开始执行翻译决策逻辑...");

  DecisionResult result;
  NamespaceDicts& final_lookup = result.final_translations_lookup;
  final_lookup.reserve(master_english_dicts.size());
  std::size_t total_final_entries = 0;
  std::size_t total_english = 0;
  for (const auto& [ns, english_dict] : master_english_dicts) total_english += english_dict.size();
  // Room for every key: pages never written are never touched, and the queue
  // is not copied as it grows.
  result.items_for_ai.reserve(total_english);

  for (auto& [ns, english_dict] : master_english_dicts) {
    // An empty English table gets no result table at all.
    if (english_dict.empty()) continue;

    // The English table becomes the decided table: same keys in the same
    // order, so its entries and hash index are kept and only values change.
    // Each key's stored hash serves the lookups in the Chinese tables too.
    // It moves into the result first, so the queue's views point into the
    // result (whose namespace list was reserved above and never grows).
    LangDict& decided = final_lookup.set(ns, std::move(english_dict));
    const std::string_view decided_ns = final_lookup.entry(final_lookup.size() - 1).first;
    LangDict* own_chinese = internal_chinese_dicts.find(decided_ns);  // never creates
    DecisionCounts& counts = result.namespace_counts.set(decided_ns, DecisionCounts{});
    counts.keys = decided.size();
    std::size_t i = 0;
    const bool lang_format = names && names->formats && names->formats->find(decided_ns) &&
                             *names->formats->find(decided_ns) == "lang";
    // Notes a trusted name for the glossary, before its English is replaced.
    const auto note_name = [&](std::string_view key, const json::Value& english, const json::Value& chinese, int rank) {
      if (!names || !english.is_string() || !chinese.is_string() || !is_name(key, english.as_string(), lang_format))
        return;
      names->names.push_back(TrustedName{english.as_string(), chinese.as_string(), rank, std::string(decided_ns)});
    };
    const std::unordered_set<std::string>* changed = nullptr;
    if (kubejs_changed)
      if (auto it = kubejs_changed->find(std::string(decided_ns)); it != kubejs_changed->end()) changed = &it->second;
    for (auto& [key, value] : decided) {
      const std::uint32_t hash = decided.hash_at(i++);
      if (own_chinese != nullptr) {
        // English keys are unique, so each own Chinese text is taken once.
        if (json::Value* own = own_chinese->find(key, hash)) {
          note_name(key, value, *own, 0);
          value = std::move(*own);
          ++counts.from_mod_chinese;
          continue;
        }
      }
      const bool stale_community = changed && changed->contains(std::string(key));
      if (const json::Value* community = stale_community ? nullptr : pack_chinese_dict.find(key, hash)) {
        if (names) {
          const std::uint16_t* rank = names->community_rank ? names->community_rank->find(key) : nullptr;
          note_name(key, value, *community, rank ? *rank : 1);
        }
        value = *community;
        ++counts.from_community;
        continue;
      }
      if (needs_translation(value)) {
        result.items_for_ai.push_back(AiItem{decided_ns, key, value.as_string()});
        ++counts.queued;
      } else {
        ++counts.nothing_to_translate;
      }
    }
    // What is left of the namespace's own Chinese table is never read again.
    if (own_chinese != nullptr) *own_chinese = LangDict{};
    total_final_entries += decided.size();
    result.from_mod_chinese += counts.from_mod_chinese;
    result.from_community += counts.from_community;
  }

  log::info("决策完成。最终条目: " + std::to_string(total_final_entries) +
            ", 待AI翻译: " + std::to_string(result.items_for_ai.size()));
  return result;
}

}  // namespace varnel
