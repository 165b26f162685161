// Types shared by the stages of a localization run.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json.h"

namespace varnel {

// Translation key -> text, in insertion order, hashed lookup. Values are
// normally JSON strings; a JSON language file may also supply numbers,
// booleans, null, arrays or objects, which are carried through unchanged.
using LangDict = OrderedMap<json::Value>;

// Namespace -> LangDict, in insertion order. Use find() to look up without
// creating; operator[] creates the table (fixing its position).
using NamespaceDicts = OrderedMap<LangDict>;

// Namespace -> format value, "json" or "lang", in the order of the claims.
using NamespaceFormats = OrderedMap<std::string>;

// One text queued for machine translation.
// One key queued for machine translation. The texts are views into the
// decided tables the queue was made from (no copy of a large queue): valid
// while those tables live, and `english`, the key's placeholder, until the
// AI stage writes that key's text.
//
// Most are language keys of the pack's tables; guide-book texts and quest
// lines go through the same AI stage (memory, dedupe, batches, report) and
// are told apart by their kind, which chooses the format check their
// answers must pass and the table their answers are written back into.
enum class TextKind : std::uint8_t {
  lang,           // a language key: the pack's tables
  quest,          // a line of a quest text
  patchouli,      // a text member of a Patchouli category or entry
  guideme_title,  // a GuideME page's navigation title
  guideme_body,   // a part of a GuideME page's body
};

struct AiItem {
  std::string_view namespace_;
  std::string_view key;
  std::string_view english;
  TextKind kind = TextKind::lang;
  // The name of something (an item, a block...): names are sent before the
  // other texts, and their answers join the run's glossary.
  bool name = false;
  bool operator==(const AiItem&) const = default;
};

// The pack's metadata: pack_format_key, pack_format, pack_description,
// pack_icon_path (a record of its own: the window keeps named presets of it).
using PackSettings = json::Object;

// (message, percentage): the run's progress, 0 to 100. A report never ends
// a run: how it ended is the run's outcome (see RunOutcome).
using ProgressCallback = std::function<void(const std::string& message, double percent)>;

// (message, fraction): a stage's progress through its own work, 0 to 1; the
// orchestrator maps it onto the run's bar.
using StageProgress = std::function<void(const std::string& message, double fraction)>;

// Set from another thread (the window's stop button, Ctrl+C) to stop a run.
using StopFlag = std::atomic<bool>;

// (current, total), current counting from 1.
using CountProgress = std::function<void(int current, int total)>;

}  // namespace varnel
