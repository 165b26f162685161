// Names that a modpack's KubeJS scripts make at game start. Items, blocks,
// fluids (and mob effects, enchantments) created in kubejs/startup_scripts
// have no language key in any file: KubeJS writes their English into a
// generated language table when the game starts, from `.displayName(...)` or
// else from the id in title case. ClientEvents.lang handlers in
// kubejs/client_scripts add English entries the same way. This module reads
// the scripts' text — it never runs them — and gives each such name with the
// key KubeJS makes for it, so the name is translated like any other.
//
// Script shapes read:
//   StartupEvents.registry('<type>', e => { e.create('<id>'[, '<kind>']).displayName('X')... })
//       KubeJS 6 (1.19.2-1.20.x) and 7 (1.21.x)
//   onEvent('<type>.registry', e => { e.create('<id>').displayName('X')... })
//       KubeJS of 1.16 and 1.18
//   ClientEvents.lang('en_us', e => { e.add(...); e.addAll(...); e.renameEntity(...) })
//       KubeJS 6 and 7 ('zh_cn' events too: the pack author's Chinese)
//   onEvent('client.generate_assets', e => { e.addLang('<key>', 'X') })
//       KubeJS of 1.18
// An id built at run time (a loop variable, a template with ${...}) is not
// guessed: where a literal prefix and/or suffix surrounds the unknown part,
// the ids the pack's own texture and model files name are matched against
// it; anything else is reported as unresolved with its file and line.
#pragma once

#include <cstddef>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::kubejs_names {

// Where a name comes from, which decides what it may replace (see the
// aggregator): a registry object's name fills a key no file has; a
// ClientEvents.lang entry is the pack author's text for the key, as their
// language file would be (English from an 'en_us' event, Chinese from a
// 'zh_cn' one).
enum class Origin { kRegistry, kLangEvent, kChineseLangEvent };

struct ScriptName {
  std::string ns;       // the language table the key belongs in (the id's namespace; "kubejs" by default)
  std::string key;      // e.g. item.kubejs.steel_gear
  std::string text;     // the displayName literal or KubeJS's default name; a lang event's text
  std::string file;     // the script, as labelled by the caller
  int line = 0;         // of the create(...) or add(...) call
  Origin origin = Origin::kRegistry;
};

// Something that names an object or a text the scanner could not make out
// (an id or a name computed at run time, a callback defined elsewhere, ...).
struct UnresolvedCreate {
  std::string file;
  int line = 0;
  std::string what;  // why, in Chinese, for the log
};

struct StartupNames {
  std::vector<ScriptName> names;
  std::vector<UnresolvedCreate> unresolved;
  // Objects met in registry callbacks: each create(...) with a known id
  // (a matched pattern counts once per id it matched) plus each one left
  // unresolved. Language-event entries are not objects.
  std::size_t objects_found = 0;
};

// Ids ("<ns>:<path>") the pack's kubejs/assets/<ns>/textures/{item,block}/**.png
// and models/{item,block}/**.json files name, by folder.
struct AssetIds {
  std::set<std::string> items;
  std::set<std::string> blocks;
};

// One script's text. `file_label` is copied into what is found. Never
// throws for any input; runs in time linear in the input (apart from the
// asset matching of each dynamic id).
void scan_script(std::string_view file_label, std::string_view source, const AssetIds& asset_ids,
                 StartupNames& out);

// KubeJS's default name for an id's path. `legacy`: the rule of the 1.16 and
// 1.18 versions (every word runs through the lower-case exceptions).
std::string default_name(std::string_view path, bool legacy);

// The asset ids of an instance (empty without kubejs/assets).
AssetIds read_asset_ids(const std::filesystem::path& instance_dir);

// Every kubejs/startup_scripts/**.js and kubejs/client_scripts/**.js of the
// instance, in byte order of their paths below kubejs/ (startup scripts
// first), labelled "kubejs/<folder>/<path>". A file that a symbolic link
// leads out of the instance is refused (logged at WARNING), as is one over
// 16 MiB; a file that cannot be read is logged at WARNING and skipped.
StartupNames read_startup_names(const std::filesystem::path& instance_dir);

}  // namespace varnel::kubejs_names
