// Stage 2 of a run: decides, for every English key of every namespace, which
// text goes into the pack, and lists the texts still to be machine-translated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/types.h"

namespace varnel {

// How the keys of one namespace were decided.
struct DecisionCounts {
  std::size_t keys = 0;
  std::size_t from_mod_chinese = 0;
  std::size_t from_community = 0;
  std::size_t queued = 0;            // queued for machine translation
  std::size_t nothing_to_translate = 0;  // kept English: empty, whitespace alone or not text
};

// The names decided from trusted Chinese (the mod's own or a community
// pack's), for the run's glossary: owned copies, as the decision moves the
// texts themselves.
struct TrustedName {
  std::string english;
  std::string chinese;
  int rank = 0;  // 0: the mod's own; 1, 2...: the community pack, top of the list first
  std::string namespace_;  // the namespace of its key
};

struct NameCollection {
  const NamespaceFormats* formats = nullptr;               // "lang" namespaces name things in .name keys too
  const OrderedMap<std::uint16_t>* community_rank = nullptr;  // pack rank of a name key's community text
  std::vector<TrustedName> names;
};

struct DecisionResult {
  // One table per namespace with at least one English key, holding exactly that
  // namespace's English keys in English order, each with its decided text.
  // Queued keys hold their English text as a placeholder.
  NamespaceDicts final_translations_lookup;
  // The queued (namespace, key, English text), in decision order.
  std::vector<AiItem> items_for_ai;
  // How many keys took the mod's own Chinese text, and how many a community
  // pack's (for the run summary).
  std::size_t from_mod_chinese = 0;
  std::size_t from_community = 0;
  // The same per namespace, for every namespace of final_translations_lookup, in its order.
  OrderedMap<DecisionCounts> namespace_counts;
  // The names decided from trusted Chinese, when the engine was asked for them.
  std::vector<TrustedName> trusted_names;
};

class DecisionEngine {
 public:
  // When set, the names decided from trusted Chinese are added to it.
  NameCollection* names = nullptr;
  // When set: per namespace, keys whose English the pack's KubeJS files
  // changed; the community text (made for the old English) is not taken for them.
  const std::unordered_map<std::string, std::unordered_set<std::string>>* kubejs_changed = nullptr;

  // For each English key, the first that applies:
  //   1. the key is in the mod's own Chinese table of the same namespace;
  //   2. the key is in the community table (which spans all namespaces);
  //   3. the English text, queued for translation unless it is empty or
  //      whitespace alone.
  // Presence decides, not content: an empty Chinese text still wins. Namespaces
  // without English keys are left out. The inputs are only read.
  DecisionResult run(const NamespaceDicts& master_english_dicts,
                     const NamespaceDicts& internal_chinese_dicts,
                     const LangDict& pack_chinese_dict) const;
  // The same, turning the English tables into the result tables in place
  // (keys, order and index are kept; only values change) and moving the
  // mods' own Chinese texts instead of copying them. Both inputs are left
  // unspecified: a run hands them over once they are no longer needed.
  DecisionResult run(NamespaceDicts&& master_english_dicts,
                     NamespaceDicts&& internal_chinese_dicts,
                     const LangDict& pack_chinese_dict) const;
};

}  // namespace varnel
