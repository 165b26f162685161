// Stage 1 of a run: collects the English table and the mods' own Chinese
// texts of every namespace from the mod jars below the Mods folder, then the
// pack author's KubeJS language files of the game instance on top of them,
// records each namespace's language-file format, and merges the community
// packs' Chinese texts into one table. Alongside, it offers every other
// entry of the archives to the run's content sources (content_source.h).
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/content/content_source.h"
#include "core/types.h"
#include "core/reading/zip_reader.h"  // ZipUnsupportedError, which leaves run()
#include "utils/key_set.h"
#include "utils/settings.h"

namespace varnel {

// Where a namespace's language files were found, for the run report.
struct NamespaceSource {
  std::string english_archive;        // the archive whose English file claimed the namespace
  std::vector<std::string> archives;  // every archive with a file read for it, reading order, no repeats
  bool english_unreadable = false;    // the claiming English file could not be read or parsed
  // From the instance's kubejs/assets/<ns>/lang/ files: English keys its
  // en_us.json holds (replacing a mod's text or added), and keys of its
  // zh_cn.json that the English table has (so their Chinese is the pack
  // author's KubeJS text).
  std::size_t kubejs_english = 0;
  std::size_t kubejs_chinese = 0;
  // Keys whose English the KubeJS file changes (a mod's key given other
  // words): the mod's and the community's Chinese were made for the old
  // English, so they are not used for these keys.
  std::size_t kubejs_changed = 0;
};

struct AggregationResult {
  NamespaceDicts master_english_dicts;    // English table per namespace, merged from every archive that ships it
  NamespaceDicts internal_chinese_dicts;  // the mods' own Chinese texts per namespace
  // The community packs' texts, all namespaces together, of the keys some
  // English table holds (no other key can ever take one; a few others may
  // be there too).
  LangDict pack_chinese_dict;
  NamespaceFormats namespace_formats;     // "json" or "lang", in the order of the claims
  // Collected on the way, for the run report:
  OrderedMap<NamespaceSource> namespace_sources;  // every namespace a file was read for
  std::vector<UnreadableFile> unreadable_files;    // mods' files first, then the community packs'
  // For the name keys (is_name_key) of pack_chinese_dict: which pack's text
  // it holds, 1 for the top of the user's list (a glossary conflict between
  // two packs goes to the higher one).
  OrderedMap<std::uint16_t> community_name_rank;
  // Per namespace, the keys whose English the instance's KubeJS file
  // changed: no community text is taken for them (the mod's own Chinese for
  // them is dropped already; KubeJS's own Chinese still counts).
  std::unordered_map<std::string, std::unordered_set<std::string>> kubejs_changed_keys;
  // Objects the instance's KubeJS startup scripts create, and how many of
  // them (or of the scripts' language entries) could not be read.
  std::size_t kubejs_script_objects = 0;
  std::size_t kubejs_script_unresolved = 0;
};

// How stage 1 reads what it finds, from the run's settings (from()).
struct ScanOptions {
  // A JSON language file that strict reading refuses is read again by the
  // lenient rules the game itself applies (comments, unquoted names, ...).
  bool lenient_language_files = false;
  // Jars that mods carry inside themselves (META-INF/jarjar/*.jar,
  // META-INF/jars/**.jar), which the game loads like top-level mods, are
  // scanned after their archive's own entries, from memory, three levels deep.
  bool scan_nested_jars = false;
  // Every archive that ships a namespace's English in the claimed format
  // adds the keys the earlier ones lack (as the game merges them); off: only
  // the first English file of a namespace is read.
  bool merge_shared_namespaces = false;
  // lenient_language_files, scan_nested_jars and merge_shared_namespaces.
  static ScanOptions from(const Settings& settings);
};

struct ModScanResult {
  NamespaceDicts english;
  NamespaceDicts chinese;
  NamespaceFormats formats;
  OrderedMap<NamespaceSource> sources;
  std::vector<UnreadableFile> unreadable;
  std::unordered_map<std::string, std::unordered_set<std::string>> kubejs_changed_keys;
  std::size_t kubejs_script_objects = 0;
  std::size_t kubejs_script_unresolved = 0;
};

// Errors that leave run() (and end the run): ZipUnsupportedError for an
// encrypted or unsupported entry that the scan opens or a bad UTF-8-flagged
// name in an archive's directory, and whatever the progress callback throws.
// Unreadable archives and files are logged and skipped.
//
// Archives are read, decompressed and parsed on a pool of worker threads,
// several at once; their results are merged on the calling thread strictly
// in search order (community packs: bottom of the list first), so claims,
// precedence, log lines and progress reports are exactly those of reading
// one archive after the other. Log lines and progress calls come from the
// calling thread only.
class DataAggregator {
 public:
  DataAggregator(std::filesystem::path mods_dir, std::vector<std::filesystem::path> zip_paths,
                 ScanOptions options = ScanOptions::from(default_settings()));

  // Starts from empty tables on every call; one archive open at a time.
  AggregationResult run(const CountProgress& progress_update_callback = nullptr);

  // The mod jars, in search order; (k, n) is reported before the k-th is
  // opened. Ends with the content sources' mods_read().
  ModScanResult _aggregate_from_mods(const CountProgress& progress_update_callback = nullptr);
  // The instance's KubeJS language files (kubejs/assets/<ns>/lang/en_us.json
  // and zh_cn.json), read after the mods into the same tables, as the game
  // loads them above the mods: their English replaces a mod's text key by key
  // (keeping its place) and adds keys and namespaces (an unclaimed namespace
  // is claimed as "json"); their Chinese is merged over the mods' own. Files
  // are named "kubejs/assets/<ns>/lang/<file>" in the sources and the
  // unreadable list. The language files of packmenu's pack (the folder
  // packmenu/resources/ or the archive packmenu/resources.zip, whichever
  // packmenu loads; see instance_lang_files.h), which the game also loads
  // above the mods, are read the same way before KubeJS's (source
  // "packmenu"). Then the names the KubeJS scripts make
  // (_aggregate_kubejs_script_names), and only then the Chinese files, so a
  // script's English never drops them. Nothing happens without an instance
  // folder.
  void _aggregate_from_kubejs(ModScanResult& mods);
  using KeysByNamespace = std::unordered_map<std::string, std::unordered_set<std::string>>;
  // The names made by kubejs/startup_scripts and the ClientEvents.lang
  // entries of kubejs/client_scripts (core/content/kubejs_names), as English
  // of their namespaces, claiming a new one as "json"; `file_keys`: the keys
  // the language files gave, per namespace, which keep their text. Returns
  // the Chinese of 'zh_cn' lang events, per namespace, without the keys of
  // the pack's zh_cn files (`chinese_file_keys`), which win.
  NamespaceDicts _aggregate_kubejs_script_names(ModScanResult& mods, const KeysByNamespace& file_keys,
                                                const KeysByNamespace& chinese_file_keys);
  // The community packs, bottom of the list first, so the top one wins.
  // Packs and files that cannot be read are added to `unreadable` when given.
  // With `keep_only`, texts of keys it surely lacks are counted (in the log
  // lines) but not kept.
  // With `name_rank`, the rank of the pack each name key's text comes from.
  LangDict _aggregate_from_zips(std::vector<UnreadableFile>* unreadable = nullptr,
                                const KeyFilter* keep_only = nullptr,
                                OrderedMap<std::uint16_t>* name_rank = nullptr);
  // The namespace rule: the segment after the first "assets", else "minecraft".
  static std::string _get_namespace_from_path(std::string_view entry_name);

  std::filesystem::path mods_dir;
  std::vector<std::filesystem::path> zip_paths;
  ScanOptions options;
  // The game instance whose kubejs/ folder is read after the mods; empty:
  // none. Paths that a symbolic link leads out of it are refused.
  std::filesystem::path instance_dir;
  // The run's content sources: every archive entry that is no language file
  // is offered to them (in this order; the first that claims it reads it).
  // None: stage 1 reads language files only.
  std::vector<ContentSource*> content_sources;

  // Not settings: worker threads for reading archives (0: one per hardware
  // thread), and a call made on a worker thread when the archive with this
  // index has been read, before it is merged (mod jars in search order, then
  // community packs bottom first). Tests use them to make a later archive
  // finish first.
  std::size_t scan_threads = 0;
  std::function<void(std::size_t archive_index)> on_archive_read;
};

}  // namespace varnel
