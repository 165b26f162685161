// Types shared by the stages of a localization run.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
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

// What differs between an English text and its translation that the game
// (or the book or quest mod) would show wrongly, as a short description;
// nothing when the translation may be used. Each kind of text brings its own.
using FormatCheck = std::optional<std::string> (*)(std::string_view english, std::string_view translation);

// What became of one queued text.
enum class AiOutcome : std::uint8_t {
  no_key,        // not sent: the run has no API key; keeps its English text
  from_memory,   // the translation memory's text was written
  translated,    // the AI service's answer was written
  batch_failed,  // its batch used up its attempts or failed: keeps its English text
  format_check_failed,  // every answer broke its format codes: keeps its English text
  stopped,       // not translated because the stage stopped early: keeps its English text
  unchanged,     // the service's or the memory's text was the English text itself
  cut_off,       // alone in its request, its answer still stopped at the model's limit: keeps its English text
};

// No content handle: the item is a language key of the pack's tables.
inline constexpr std::uint32_t kLanguageKey = UINT32_MAX;

// One key queued for machine translation. The texts are views into the
// decided tables the queue was made from (no copy of a large queue): valid
// while those tables live, and `english`, the key's placeholder, until the
// AI stage writes that key's text.
//
// Most are language keys of the pack's tables; the texts of the pack's
// content sources (guide books, quest lines) go through the same AI stage
// (memory, dedupe, batches, report) from a ContentQueue: `content` is their
// handle there, and their answers go back to the queue, not to a table.
struct AiItem {
  std::string_view namespace_;
  std::string_view key;
  std::string_view english;
  // A content text's handle in its ContentQueue, which also holds the check
  // its answers must pass (a language key's is format_code_difference).
  // Kept small: a large pack queues hundreds of thousands of items.
  std::uint32_t content = kLanguageKey;
  // The name of something (an item, a block...): names are sent before the
  // other texts, and their answers join the run's glossary.
  bool name = false;
  bool operator==(const AiItem&) const = default;
  bool is_language_key() const { return content == kLanguageKey; }
};
static_assert(sizeof(void*) != 8 || sizeof(AiItem) <= 56, "a queued item stays as small as the queue needs");

// A file of the pack beside the language files (a guide book's page): its
// path below the output folder, "/" between folders, and its bytes.
struct PackFile {
  std::string path;
  std::string bytes;
};

// A file that a stage-1 scan could not use, with the reason.
struct UnreadableFile {
  std::string file;    // "sub/mod.jar", "sub/mod.jar!/assets/x/lang/en_us.json", a community pack path
  std::string source;  // "mod", "kubejs" or "community"
  std::string reason;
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
