// Stage 4 of a run: writes the resource pack into the output folder — one
// zh_cn language file per namespace in the format its mod uses, pack.mcmeta
// and, when configured, pack.png.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/types.h"

namespace varnel {

struct BuildResult {
  bool success;
  std::string message;
  // The pack's files this build wrote (or found holding their bytes
  // already), below the output folder with "/" between folders, in writing
  // order: the language files, the other files (guide books), pack.mcmeta,
  // pack.png. Older files the folder may hold are not among them.
  std::vector<std::string> files = {};
};

// Default metadata for a PackSettings record that lacks the field.
inline constexpr int kDefaultPackFormat = 15;
inline constexpr std::string_view kDefaultPackDescription = "A Modpack Localization Pack by Varnel";

// True when the namespace can stand as one folder name below assets/: not
// empty, not "." or "..", and without "/", "\" or ":".
bool is_safe_namespace(std::string_view ns);

// The bytes of pack.mcmeta in the JSON text form, no line ending after the
// last brace: six lines (pack_format, description) for formats before the
// range fields; for a format the game reads with range fields (a whole
// number from kFirstRangeFieldPackFormat on, or a [major, minor] pair) eight
// lines: pack_format (the major), min_format (the format as given),
// max_format (the major, so every minor version of it) and description.
// Throws json::EncodeError for text that is not UTF-8.
std::string pack_mcmeta_text(const PackSettings& pack_settings);

// The pack's resource-pack format (the major number of a [major, minor]
// pair), or nothing when the record holds none that is a whole number.
std::optional<int> pack_format_number(const PackSettings& pack_settings);

class PackBuilder {
 public:
  // Writes assets/<ns>/lang/zh_cn.json (or zh_cn.lang when the namespace's
  // format is "lang") for every non-empty, safely named namespace in map
  // order, then `other_files` (each below assets/<ns>/ with a safely named
  // namespace and no folder Windows cannot hold, else skipped with a
  // WARNING), then pack.mcmeta and the icon. Calls the callback with (k, n)
  // before each namespace, skipped ones included; the callback's own errors
  // are not caught. Every file is replaced atomically, so an interrupted
  // build never leaves a truncated file where a good one was; one already
  // holding its new bytes is left as it is. Nothing is ever deleted or
  // emptied. A file that cannot be written ends the build
  // with a false result; a missing or unreadable icon is only logged.
  BuildResult run(const std::filesystem::path& output_dir,
                  const NamespaceDicts& final_translations_lookup_by_ns,
                  const PackSettings& pack_settings, const NamespaceFormats& namespace_formats,
                  const CountProgress& progress_update_callback = nullptr,
                  const std::vector<PackFile>& other_files = {}) const;
};

}  // namespace varnel
