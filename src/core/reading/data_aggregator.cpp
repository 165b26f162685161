#include "core/reading/data_aggregator.h"

#include "core/deciding/glossary.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "core/content/kubejs_names/kubejs_names.h"
#include "core/writing/instance.h"
#include "core/reading/instance_lang_files.h"
#include "core/reading/lang_files.h"
#include "core/reading/zip_reader.h"
#include "utils/file_utils.h"
#include "utils/logger_setup.h"
#include "utils/text.h"
#include "utils/thread_pool.h"

namespace fs = std::filesystem;

namespace varnel {

ScanOptions ScanOptions::from(const Settings& settings) {
  ScanOptions o;
  o.lenient_language_files = settings.lenient_language_files;
  o.scan_nested_jars = settings.scan_nested_jars;
  o.merge_shared_namespaces = settings.merge_shared_namespaces;
  return o;
}


namespace {

bool ends_with_dot_lang(std::string_view name) {
  return name.size() >= 5 && text::ascii_lower(name.substr(name.size() - 5)) == ".lang";
}

// The archive's path below the Mods folder, as the run report names it.
std::string archive_label(const fs::path& mods_dir, const fs::path& archive) {
  const fs::path relative = archive.lexically_relative(mods_dir);
  if (!relative.empty()) return path_text(relative);
  // On Windows a deep archive's path may carry the long-path prefix that
  // the Mods folder's lacks: compared as the texts, which never show it.
  const std::string dir = path_text(mods_dir);
  const std::string file = path_text(archive);
  if (file.size() > dir.size() && file.compare(0, dir.size(), dir) == 0) {
    const std::size_t start = file.find_first_not_of("/\\", dir.size());
    if (start != std::string::npos) return file.substr(start);
  }
  return path_text(archive.filename());
}

// Notes that a file of `archive` was read for the namespace.
NamespaceSource& note_source(ModScanResult& result, const std::string& ns, const std::string& archive) {
  NamespaceSource* source = result.sources.find(ns);
  if (!source) source = &result.sources.set(ns, NamespaceSource{});
  if (std::find(source->archives.begin(), source->archives.end(), archive) == source->archives.end())
    source->archives.push_back(archive);
  return *source;
}

std::size_t total_entries(const NamespaceDicts& dicts) {
  std::size_t total = 0;
  for (const auto& [ns, dict] : dicts) total += dict.size();
  return total;
}

// Stores the pairs of a .lang file into the namespace's table, creating the
// table at the first pair (a file without pairs creates none).
void store_pairs(NamespaceDicts& dicts, const std::string& ns, LangPairs&& pairs) {
  if (pairs.empty()) return;
  merge_pairs(dicts[ns], std::move(pairs));
}

// Merges a JSON file's table into the namespace's table, creating it even
// for an empty file.
void store_table(NamespaceDicts& dicts, const std::string& ns, LangDict&& table) {
  if (LangDict* existing = dicts.find(ns)) {
    merge_dict(*existing, std::move(table));
  } else {
    dicts.set(ns, std::move(table));
  }
}

// Adds the keys of a later archive's English file that the namespace's table
// lacks; a key both define keeps the earlier archive's text.
void add_missing(NamespaceDicts& dicts, const std::string& ns, LangDict&& table) {
  LangDict* existing = dicts.find(ns);
  if (!existing) {
    dicts.set(ns, std::move(table));
    return;
  }
  for (auto& [key, value] : table)
    if (!existing->contains(key)) existing->set(key, std::move(value));
}

// Sets a key's English from the pack author's KubeJS text. New words for a
// mod's key (a renamed item): the Chinese made for the old words would name
// it wrongly, so it is translated afresh unless the KubeJS zh_cn file
// (merged later) gives it. True when the key had a text before.
bool set_kubejs_english(ModScanResult& result, NamespaceSource& source, const std::string& ns, LangDict& table,
                        std::string_view key, json::Value value) {
  const json::Value* before = table.find(key);
  if (before && *before != value) {
    ++source.kubejs_changed;
    result.kubejs_changed_keys[ns].insert(std::string(key));
    if (LangDict* own_chinese = result.chinese.find(ns)) own_chinese->erase(key);
  }
  table.set(key, std::move(value));  // a replaced key keeps its place
  return before != nullptr;
}

void add_missing(NamespaceDicts& dicts, const std::string& ns, LangPairs&& pairs) {
  if (pairs.empty()) return;
  LangDict& table = dicts[ns];
  for (auto& [key, value] : pairs)
    if (!table.contains(key)) table.set(key, json::Value(std::move(value)));
}

// ------------------------------------------------ reading on the workers ----
//
// A worker reads one archive without touching shared state or logging; what
// it found is merged later, on the calling thread, in search order.

// How reading one entry ended.
enum class Outcome {
  kRead,          // read and parsed
  kFailed,        // a failure of that file alone: its WARNING line
  kArchiveError,  // the archive cannot be read from here on: its ERROR line
  kRefused,       // an entry the reader refuses: ends the run
};

struct EntryResult {
  Outcome outcome = Outcome::kRead;
  std::string error;  // the message text of a failure
};

// Reads entry `index` and hands its bytes to `parse`; failures are recorded
// in the result instead of being thrown.
template <class Parse>
EntryResult read_and_parse(ZipReader& reader, std::size_t index, Parse&& parse) {
  EntryResult r;
  try {
    const EntryBytes data = reader.read(index);
    parse(data.view());
  } catch (const ZipEntryDataError& e) {
    r = {Outcome::kFailed, std::string("读取数据失败: ") + e.what()};
  } catch (const LangFileError& e) {
    r = {Outcome::kFailed, e.what()};
  } catch (const ZipArchiveError& e) {
    r = {Outcome::kArchiveError, e.what()};
  } catch (const ZipUnsupportedError& e) {
    r = {Outcome::kRefused, e.what()};
  }
  return r;
}

// One language entry of a mod archive.
struct ModFile {
  std::string filename;   // the entry name
  std::string_view kind;  // one of the four patterns
  std::string ns;
  EntryResult result;
  LangDict table;   // a JSON file's table
  LangPairs pairs;  // a .lang file's pairs
  std::optional<json::TextPosition> lenient_at;  // a JSON file read by the lenient rules
};

struct NestedArchive;

using Sources = std::vector<ContentSource*>;

// Offers an entry that is no language file to the content sources: the
// first that claims it gets its index.
void offer_entry(std::string_view name, std::size_t index, ArchiveKind kind, const Sources& sources,
                 std::vector<std::vector<std::size_t>>& claimed) {
  for (std::size_t s = 0; s < sources.size(); ++s) {
    if (sources[s]->claims(name, kind)) {
      claimed[s].push_back(index);
      return;
    }
  }
}

// Each source's read of the entries it claimed (worker thread).
std::vector<std::unique_ptr<ArchiveRead>> read_claimed(ZipReader& reader, ArchiveKind kind, const Sources& sources,
                                                       const std::vector<std::vector<std::size_t>>& claimed) {
  std::vector<std::unique_ptr<ArchiveRead>> out(sources.size());
  for (std::size_t s = 0; s < sources.size(); ++s)
    if (!claimed[s].empty()) out[s] = sources[s]->read(reader, claimed[s], kind);
  return out;
}

// Hands the reads to their sources, in the sources' order (calling thread).
void merge_claimed(std::vector<std::unique_ptr<ArchiveRead>>& reads, const ArchiveName& archive,
                   const Sources& sources, std::vector<UnreadableFile>& unreadable) {
  for (std::size_t s = 0; s < reads.size() && s < sources.size(); ++s)
    if (reads[s]) sources[s]->merge(std::move(reads[s]), archive, unreadable);
}

// Everything a mod archive holds for the scan, in the order the scan meets it.
struct ModArchive {
  EntryResult open;  // kRead: the directory was read
  std::vector<ModFile> files;
  // What the content sources read of it, one per source (null: nothing).
  std::vector<std::unique_ptr<ArchiveRead>> content;
  std::vector<NestedArchive> nested;  // jars inside it, in directory order
};

// A jar inside a mod archive.
struct NestedArchive {
  std::string entry;    // its entry name in the archive around it
  std::string skipped;  // why it was not read (damaged, encrypted, too large); empty when read
  ModArchive archive;
};

constexpr int kMaxNestingDepth = 3;
constexpr std::uint64_t kMaxNestedJarSize = 512ull << 20;
constexpr std::uint64_t kMaxNestedJarRatio = 200;

// Forge/NeoForge jar-in-jar (META-INF/jarjar/*.jar) and Fabric/Quilt
// (META-INF/jars/ at any depth below it).
bool is_nested_jar_entry(std::string_view name) {
  if (name.size() < 4 || text::ascii_lower(name.substr(name.size() - 4)) != ".jar") return false;
  constexpr std::string_view kJarJar = "META-INF/jarjar/";
  if (name.starts_with(kJarJar)) return name.find('/', kJarJar.size()) == std::string_view::npos;
  return name.starts_with("META-INF/jars/");
}

ModArchive read_mod_archive(ZipReader& reader, const std::string& display_name, const ScanOptions& options,
                            const Sources& sources, int depth);

// Reads a nested jar into memory (never to disk) and scans it; refuses one
// whose size or compression ratio marks it as a decompression bomb.
NestedArchive read_nested_archive(ZipReader& outer, std::size_t index, const std::string& outer_name,
                                  const ScanOptions& options, const Sources& sources, int depth) {
  const ZipEntryInfo& e = outer.entries()[index];
  NestedArchive nested;
  nested.entry = std::string(e.name);
  if (e.uncompressed_size > kMaxNestedJarSize) {
    nested.skipped = "解压后大小 " + std::to_string(e.uncompressed_size) + " 字节超过上限 512 MB";
    return nested;
  }
  if (e.uncompressed_size > e.compressed_size * kMaxNestedJarRatio) {
    nested.skipped = "解压后大小 " + std::to_string(e.uncompressed_size) + " 字节超过压缩后大小 " +
                     std::to_string(e.compressed_size) + " 字节的 200 倍";
    return nested;
  }
  const std::string name = outer_name + "!/" + nested.entry;
  try {
    ZipReader inner(outer.read(index, kMaxNestedJarSize), name);
    nested.archive = read_mod_archive(inner, name, options, sources, depth);
  } catch (const ZipEntryDataError& err) {
    nested.skipped = std::string("读取数据失败: ") + err.what();
  } catch (const ZipArchiveError& err) {
    nested.skipped = err.what();
  } catch (const ZipUnsupportedError& err) {
    nested.skipped = err.what();
  }
  return nested;
}

// Reads and parses every language entry of an open mod archive (also those
// the merge may pass over: which ones it passes over depends on the
// archives before this one).
ModArchive read_mod_archive(ZipReader& reader, const std::string& display_name, const ScanOptions& options,
                            const Sources& sources, int depth) {
  ModArchive archive;
  const auto& entries = reader.entries();

  // Language entries in directory order, with every name ending in ".lang"
  // moved (stably) behind the others, so that inside one archive an English
  // JSON file claims its namespace before an English .lang file can.
  std::vector<std::size_t> order, lang_last;
  std::vector<std::vector<std::size_t>> claimed(sources.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ZipEntryInfo& e = entries[i];
    if (e.is_folder()) continue;
    if (classify_mod_entry(e.name)) {
      (ends_with_dot_lang(e.name) ? lang_last : order).push_back(i);
    } else if (!sources.empty()) {
      offer_entry(e.name, i, ArchiveKind::mod, sources, claimed);
    }
  }
  order.insert(order.end(), lang_last.begin(), lang_last.end());

  archive.files.reserve(order.size());
  for (std::size_t index : order) {
    ModFile& f = archive.files.emplace_back();
    f.filename = std::string(entries[index].name);
    f.kind = *classify_mod_entry(f.filename);
    f.ns = DataAggregator::_get_namespace_from_path(f.filename);
    const bool json = f.kind == kEnUsJson || f.kind == kZhCnJson;
    f.result = read_and_parse(reader, index, [&](std::string_view bytes) {
      if (json) {
        JsonLangRead read = read_json_lang(bytes, options.lenient_language_files);
        f.table = std::move(read.table);
        f.lenient_at = read.lenient_at;
      } else {
        f.pairs = parse_dot_lang(bytes);
      }
    });
  }
  archive.content = read_claimed(reader, ArchiveKind::mod, sources, claimed);
  if (options.scan_nested_jars && depth < kMaxNestingDepth) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (!entries[i].is_folder() && is_nested_jar_entry(entries[i].name))
        archive.nested.push_back(read_nested_archive(reader, i, display_name, options, sources, depth + 1));
    }
  }
  return archive;
}

ModArchive read_mod_archive(const fs::path& path, const ScanOptions& options, const Sources& sources) {
  try {
    ZipReader reader(path);
    return read_mod_archive(reader, path_text(path.filename()), options, sources, 0);
  } catch (const ZipArchiveError& e) {
    ModArchive failed;
    failed.open = {Outcome::kArchiveError, e.what()};
    return failed;
  } catch (const ZipUnsupportedError& e) {
    ModArchive failed;
    failed.open = {Outcome::kRefused, e.what()};
    return failed;
  }
}

// ------------------------------------------------- merging in search order ----

// The WARNING of a JSON language file that only the lenient rules took:
// `file` names it as "archive!/entry".
std::string lenient_warning(const std::string& file, const json::TextPosition& at) {
  return file + " 不是严格的 JSON（第 " + std::to_string(at.line) + " 行第 " + std::to_string(at.column) +
         " 列），已按宽松规则读取。";
}

// Applies one archive's files to the result exactly as reading them one
// after the other would: claims, precedence and log lines. `archive` names
// the archive in the run report (its path below the Mods folder).
// A nested jar (`nested`) that fails is skipped with a WARNING and never ends
// the run; its outer archive's texts are merged before it.
void merge_mod_archive(const std::string& jar_name, const std::string& archive, ModArchive&& read,
                       ModScanResult& result, const ScanOptions& options, const Sources& sources,
                       bool nested = false) {
  const auto archive_error = [&](const std::string& e) {
    // What was merged and claimed from this archive before the failure stays.
    if (nested) log::warning("无法读取嵌套的JAR文件，已跳过: " + jar_name + " - 错误: " + e);
    else log::error("无法读取JAR文件: " + jar_name + " - 错误: " + e);
    result.unreadable.push_back(UnreadableFile{archive, "mod", e});
  };
  const auto refused = [&](const std::string& e) {
    if (!nested) throw ZipUnsupportedError(e);
    archive_error(e);
  };
  if (read.open.outcome == Outcome::kArchiveError) return archive_error(read.open.error);
  if (read.open.outcome == Outcome::kRefused) return refused(read.open.error);

  // Namespaces whose English this archive has supplied: one file each.
  std::vector<std::string> english_here;
  for (ModFile& f : read.files) {
    const bool english = f.kind == kEnUsJson || f.kind == kEnUsLang;
    const bool json = f.kind == kEnUsJson || f.kind == kZhCnJson;
    NamespaceSource* source = nullptr;
    bool shared = false;  // a later archive's English for a namespace claimed before
    if (english) {
      // The first English file met for a namespace claims it; its claim is
      // recorded before the entry is opened, so it stays whatever happens to
      // the file. The game merges every jar's file of a namespace key by
      // key, so later archives' files of the claimed format add the keys
      // the earlier ones lack.
      if (std::find(english_here.begin(), english_here.end(), f.ns) != english_here.end()) continue;
      if (const std::string* format = result.formats.find(f.ns)) {
        if (!options.merge_shared_namespaces || *format != (json ? "json" : "lang")) continue;
        shared = true;
        english_here.push_back(f.ns);
        log::info("在 " + jar_name + " 中检测到 '" + f.ns + "' 的 " + (json ? ".json" : ".lang") +
                  " 语言文件，补充到已有的英文条目。");
        note_source(result, f.ns, archive);
      } else {
        english_here.push_back(f.ns);
        log::info("在 " + jar_name + " 中检测到 '" + f.ns + "' 的 " + (json ? ".json" : ".lang") + " 语言文件。");
        result.formats.set(f.ns, json ? "json" : "lang");
        source = &note_source(result, f.ns, archive);
        source->english_archive = archive;
      }
    } else {
      // A namespace written as JSON takes no Chinese text from .lang files.
      if (!json) {
        const std::string* format = result.formats.find(f.ns);
        if (format && *format == "json") continue;
      }
      note_source(result, f.ns, archive);
    }
    switch (f.result.outcome) {
      case Outcome::kArchiveError: return archive_error(f.result.error);
      case Outcome::kRefused: return refused(f.result.error);
      case Outcome::kFailed:
        // "解析 en_us.json 失败: ..." and the like: the kind without "lang/".
        log::warning("解析 " + std::string(f.kind.substr(5)) + " 失败: " + f.filename + " - " + f.result.error);
        if (source) source->english_unreadable = true;
        result.unreadable.push_back(UnreadableFile{archive + "!/" + f.filename, "mod", f.result.error});
        break;
      case Outcome::kRead: {
        if (f.lenient_at) log::warning(lenient_warning(jar_name + "!/" + f.filename, *f.lenient_at));
        NamespaceDicts& dicts = english ? result.english : result.chinese;
        if (shared) {
          if (json) add_missing(dicts, f.ns, std::move(f.table));
          else add_missing(dicts, f.ns, std::move(f.pairs));
          // The namespace has English after all, though its first file failed.
          if (NamespaceSource* s = result.sources.find(f.ns); s && dicts.contains(f.ns)) s->english_unreadable = false;
        } else if (json) {
          store_table(dicts, f.ns, std::move(f.table));
        } else {
          store_pairs(dicts, f.ns, std::move(f.pairs));
        }
        break;
      }
    }
  }
  merge_claimed(read.content, ArchiveName{ArchiveKind::mod, jar_name, archive}, sources, result.unreadable);
  for (NestedArchive& n : read.nested) {
    const std::string name = jar_name + "!/" + n.entry;
    const std::string label = archive + "!/" + n.entry;
    if (!n.skipped.empty()) {
      log::warning("无法读取嵌套的JAR文件，已跳过: " + name + " - 错误: " + n.skipped);
      result.unreadable.push_back(UnreadableFile{label, "mod", n.skipped});
      continue;
    }
    merge_mod_archive(name, label, std::move(n.archive), result, options, sources, true);
  }
}

// Hands the memory the scan's workers have freed back to the system. glibc
// keeps what a worker thread frees in that thread's own arena, where the
// next stages (on this thread) cannot reuse it: the packs' key sets and
// every parsed file's scratch would otherwise stay resident to the end.
void return_freed_memory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

// One community pack, read whole on a worker thread (a pack depends on no
// other), with its log lines kept for the merge.
struct PackRead {
  bool valid = false;  // an existing regular file with a ZIP end record
  std::vector<std::pair<bool, std::string>> lines;  // (is error, text): WARNING and ERROR lines
  std::vector<UnreadableFile> unreadable;           // for the run report
  std::optional<std::string> refused;               // ends the run after those lines
  LangDict table;
  // With a key filter: the pack's keys that the filter does not hold, only
  // counted; `table` then holds the others.
  KeySet unused;
  // What the content sources read of it, one per source (null: nothing).
  std::vector<std::unique_ptr<ArchiveRead>> content;
};

// Keeps, while a pack's file is parsed, only the keys the filter may hold
// (as keeping the whole file and then dropping the others would), and notes
// the others, to be counted once the file has been read whole: a file that
// fails counts nothing. Each key goes the same way in every file and pack,
// so the kept table and the counted set never share a key.
class PackKeys final : public json::MemberFilter {
 public:
  explicit PackKeys(const KeyFilter& filter) : filter_(filter) {}

  void start(std::string_view text) {
    text_ = text;
    refused_.clear();
    decoded_.clear();
  }
  bool keep(std::string_view name) override {
    if (filter_.may_contain(LangDict::hash_of(name))) return true;
    // A name standing as it is in the file is a view of its bytes, alive
    // until count_into; one with escapes is copied.
    const std::less_equal<const char*> le;
    if (le(text_.data(), name.data()) && le(name.data() + name.size(), text_.data() + text_.size()))
      refused_.push_back(name);
    else
      refused_.push_back(decoded_.emplace_back(name));
    return false;
  }
  // While the file's bytes are still alive.
  void count_into(KeySet& unused) const {
    for (std::string_view name : refused_) unused.insert(name);
  }

 private:
  const KeyFilter& filter_;
  std::string_view text_;
  std::vector<std::string_view> refused_;
  std::deque<std::string> decoded_;  // never moves a copy
};

PackRead read_pack(const fs::path& path, const ScanOptions& options, const KeyFilter* keep, const Sources& sources) {
  PackRead pack;
  pack.valid = has_zip_end_record(path);
  if (!pack.valid) return pack;
  const std::string zip_name = path_text(path.filename());
  try {
    ZipReader reader(path);
    const auto& entries = reader.entries();
    std::vector<std::size_t> files;  // the pack's language files, in directory order
    std::vector<std::vector<std::size_t>> claimed(sources.size());
    std::uint64_t declared_bytes = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].is_folder()) continue;
      if (is_pack_chinese_entry(entries[i].name)) {
        files.push_back(i);
        declared_bytes += entries[i].uncompressed_size;
      } else if (!sources.empty()) {
        offer_entry(entries[i].name, i, ArchiveKind::community_pack, sources, claimed);
      }
    }
    std::optional<PackKeys> pack_keys;
    if (keep) {
      pack_keys.emplace(*keep);
      // Nearly every key goes unused: room for as many as the files' sizes
      // suggest (~64 bytes a member) saves growing the set step by step.
      // The sizes are only declared, so the room is capped.
      pack.unused.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(declared_bytes / 64, 1u << 20)));
    }
    for (const std::size_t i : files) {
      const ZipEntryInfo& e = entries[i];
      JsonLangRead file;
      const EntryResult r = read_and_parse(reader, i, [&](std::string_view bytes) {
        if (!pack_keys) {
          file = read_json_lang(bytes, options.lenient_language_files);
          return;
        }
        pack_keys->start(bytes);
        file = read_json_lang(bytes, options.lenient_language_files, &*pack_keys);
        pack_keys->count_into(pack.unused);
      });
      LangDict& file_table = file.table;
      if (r.outcome == Outcome::kRead) {
        if (file.lenient_at)
          pack.lines.emplace_back(false, lenient_warning(zip_name + "!/" + std::string(e.name), *file.lenient_at));
        // A later file of the pack wins for a key, whatever its namespace.
        merge_dict(pack.table, std::move(file_table));
      } else if (r.outcome == Outcome::kFailed) {
        pack.lines.emplace_back(false, "解析ZIP中的 " + std::string(e.name) + " 失败: " + r.error);
        pack.unreadable.push_back(UnreadableFile{path_text(path) + "!/" + std::string(e.name), "community", r.error});
      } else if (r.outcome == Outcome::kArchiveError) {
        throw ZipArchiveError(r.error);
      } else {
        pack.refused = r.error;
        return pack;
      }
    }
    pack.content = read_claimed(reader, ArchiveKind::community_pack, sources, claimed);
  } catch (const ZipArchiveError& e) {
    // The texts read before the failure are still used.
    pack.lines.emplace_back(true, "无法读取社区汉化包: " + zip_name + " - 错误: " + e.what());
    pack.unreadable.push_back(UnreadableFile{path_text(path), "community", e.what()});
  } catch (const ZipUnsupportedError& e) {
    pack.refused = e.what();
  }
  return pack;
}

// Runs read(i) for every i below n on a pool of worker threads and hands
// the results to merge(i, result) on this thread in index order. Only a
// bounded number of results waits ahead of the merge, so memory does not
// grow with the number of archives. `read` must not throw for expected
// failures (record them instead); anything it throws reaches the merge of
// its index. When merge throws, work not started yet is dropped.
template <class T, class Read, class Merge>
void read_parallel_merge_in_order(std::size_t n, std::size_t threads, Read read, Merge merge,
                                  const std::function<void(std::size_t)>& on_read) {
  if (n == 0) return;
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  threads = std::min(threads, n);
  const std::size_t window = threads * 4;

  std::vector<std::promise<T>> promises(n);
  std::vector<std::future<T>> results;
  results.reserve(n);
  for (auto& p : promises) results.push_back(p.get_future());
  std::atomic<bool> cancelled{false};

  WorkerPool pool(threads);
  // Declared after the pool, so it runs first when leaving: queued tasks
  // then end at once and the pool's shutdown does not wait for their work.
  struct CancelOnExit {
    std::atomic<bool>& flag;
    ~CancelOnExit() { flag = true; }
  } cancel_on_exit{cancelled};

  std::size_t submitted = 0;
  for (std::size_t i = 0; i < n; ++i) {
    for (; submitted < std::min(n, i + window); ++submitted) {
      pool.submit([&, k = submitted] {
        if (cancelled) {
          promises[k].set_value(T{});
          return;
        }
        try {
          T value = read(k);
          if (on_read) on_read(k);
          promises[k].set_value(std::move(value));
        } catch (...) {
          promises[k].set_exception(std::current_exception());
        }
      });
    }
    merge(i, results[i]);
  }
}

}  // namespace

DataAggregator::DataAggregator(fs::path mods_dir_, std::vector<fs::path> zip_paths_, ScanOptions options_)
    : mods_dir(std::move(mods_dir_)), zip_paths(std::move(zip_paths_)), options(options_) {}

AggregationResult DataAggregator::run(const CountProgress& progress_update_callback) {
  log::info("开始聚合数据...");
  ModScanResult mods = _aggregate_from_mods(progress_update_callback);
  _aggregate_from_kubejs(mods);
  std::vector<UnreadableFile> unreadable = std::move(mods.unreadable);
  // Only a key some English table holds can ever take a community text;
  // the packs' other keys (most of a large pack) are counted, not kept. A
  // filter of a few bits a key tells them apart; the few others it lets
  // through are kept too, never used.
  std::size_t english_count = 0;
  for (const auto& [ns, table] : mods.english) english_count += table.size();
  KeyFilter english_keys(english_count);
  for (const auto& [ns, table] : mods.english)
    for (std::size_t i = 0; i < table.size(); ++i) english_keys.add(table.hash_at(i));
  OrderedMap<std::uint16_t> name_rank;
  LangDict pack = _aggregate_from_zips(&unreadable, &english_keys, &name_rank);
  return_freed_memory();
  return AggregationResult{std::move(mods.english),   std::move(mods.chinese), std::move(pack),
                           std::move(mods.formats),   std::move(mods.sources), std::move(unreadable),
                           std::move(name_rank),      std::move(mods.kubejs_changed_keys),
                           mods.kubejs_script_objects, mods.kubejs_script_unresolved};
}

std::string DataAggregator::_get_namespace_from_path(std::string_view entry_name) {
  return namespace_from_entry_name(entry_name);
}

ModScanResult DataAggregator::_aggregate_from_mods(const CountProgress& progress_update_callback) {
  log::info("正在扫描Mods文件夹: " + path_text(mods_dir));
  ModScanResult result;
  // The whole list first, so the progress total is known.
  const std::vector<fs::path> archives = find_files_in_dir(mods_dir, "*.jar");
  const int total = static_cast<int>(archives.size());
  read_parallel_merge_in_order<ModArchive>(
      archives.size(), scan_threads, [&](std::size_t i) { return read_mod_archive(archives[i], options, content_sources); },
      [&](std::size_t i, std::future<ModArchive>& read) {
        const int k = static_cast<int>(i) + 1;
        if (progress_update_callback) progress_update_callback(k, total);
        merge_mod_archive(path_text(archives[i].filename()), archive_label(mods_dir, archives[i]), read.get(),
                          result, options, content_sources);
      },
      on_archive_read);
  log::info("从Mods聚合完成。共 " + std::to_string(result.english.size()) + " 个命名空间, 英文条目: " +
            std::to_string(total_entries(result.english)) +
            ", 中文条目: " + std::to_string(total_entries(result.chinese)));
  ModsRead mods_read;
  mods_read.instance_dir = instance_dir;
  for (const auto& [ns, table] : result.english) mods_read.namespaces.emplace_back(ns);
  for (ContentSource* source : content_sources) source->mods_read(mods_read, result.unreadable);
  std::size_t added = 0;
  for (ContentSource* source : content_sources) {
    for (LanguageEntry& e : source->language_entries()) {
      LangDict* table = result.english.find(e.ns);
      if (table && table->contains(e.key)) continue;
      if (!table) {
        // A namespace no mod's language file claimed: written as JSON.
        if (!result.formats.contains(e.ns)) result.formats.set(e.ns, "json");
        table = &result.english.set(e.ns, LangDict{});
        NamespaceSource& ns_source = note_source(result, e.ns, e.origin);
        if (ns_source.english_archive.empty()) ns_source.english_archive = e.origin;
      }
      table->set(e.key, json::Value(std::move(e.english)));
      ++added;
    }
  }
  if (added > 0) log::info("从书籍等内容中新增需要翻译的英文条目 " + std::to_string(added) + " 条（如书名）。");
  return result;
}

void DataAggregator::_aggregate_from_kubejs(ModScanResult& result) {
  if (instance_dir.empty()) return;
  // The pack's resource packs of the instance that the game loads above the
  // mods, read in this order (a later one wins a key both give): the menu
  // mod packmenu's pack (the texts of its buttons and menus), then KubeJS's
  // assets. A content source's own output is no text of the pack author's.
  std::vector<std::string> own_namespaces;
  for (const ContentSource* source : content_sources)
    for (std::string& own : source->instance_language_namespaces()) own_namespaces.push_back(std::move(own));
  std::vector<InstanceLangPack> packs = instance_language_packs(instance_dir, own_namespaces);
  std::size_t replaced = 0, added = 0, chinese = 0;
  // Per namespace, the keys the en_us.json files give (no script text replaces them).
  KeysByNamespace file_keys;
  // The Chinese files are merged once every English text is known, the
  // scripts' included: an English text that replaces a mod's drops the mod's
  // Chinese for the key, and must not drop the pack author's with it.
  struct ChineseFile {
    std::string ns;
    LangDict table;
  };
  std::vector<ChineseFile> chinese_files;
  KeysByNamespace chinese_file_keys;
  for (InstanceLangPack& pack : packs) {
    log::info("正在读取 " + pack.name + " 语言文件: " + pack.where);
    for (InstanceLangFile& f : pack.files) {
      const std::string& ns = f.ns;
      const bool english = f.english;
      const std::string& label = f.label;
      if (ns.empty()) {  // the whole archive cannot be read
        log::warning("无法读取 " + label + " - " + f.error);
        result.unreadable.push_back(UnreadableFile{label, pack.source, f.error});
        continue;
      }
      JsonLangRead read;
      try {
        if (!f.bytes) throw std::runtime_error(f.error);
        read = read_json_lang(*f.bytes, options.lenient_language_files);
      } catch (const std::exception& e) {
        // "解析 en_us.json 失败: ..." as for a mod's file.
        const std::string file(english ? kEnUsJson.substr(5) : kZhCnJson.substr(5));
        log::warning("解析 " + file + " 失败: " + label + " - " + e.what());
        result.unreadable.push_back(UnreadableFile{label, pack.source, e.what()});
        continue;
      }
      f.bytes.reset();
      if (read.lenient_at) log::warning(lenient_warning(label, *read.lenient_at));
      NamespaceSource& source = note_source(result, ns, label);
      if (!english) {
        chinese += read.table.size();
        std::unordered_set<std::string>& keys = chinese_file_keys[ns];
        for (const auto& [key, value] : read.table) keys.emplace(key);
        chinese_files.push_back(ChineseFile{ns, std::move(read.table)});
        continue;
      }
      if (!result.formats.contains(ns)) {
        result.formats.set(ns, "json");
        source.english_archive = label;
      }
      source.kubejs_english += read.table.size();
      LangDict* table = result.english.find(ns);
      if (!table) table = &result.english.set(ns, LangDict{});
      // The namespace has English now, though a mod's file of it failed.
      source.english_unreadable = false;
      std::unordered_set<std::string>& keys = file_keys[ns];
      for (auto& [key, value] : read.table) {
        keys.emplace(key);
        ++(set_kubejs_english(result, source, ns, *table, key, std::move(value)) ? replaced : added);
      }
    }
  }
  if (!packs.empty()) {
    std::size_t changed = 0;
    for (const auto& [ns, keys] : result.kubejs_changed_keys) changed += keys.size();
    log::info("实例语言文件读取完成：替换英文 " + std::to_string(replaced) + " 条，新增英文 " + std::to_string(added) +
              " 条，中文 " + std::to_string(chinese) + " 条。");
    if (changed > 0)
      log::info("KubeJS 改写了 " + std::to_string(changed) +
                " 条模组原有条目的英文：这些条目不用模组自带或社区汉化包中为旧英文做的译文，按新英文翻译（KubeJS 自带的中文除外）。");
  }
  NamespaceDicts script_chinese = _aggregate_kubejs_script_names(result, file_keys, chinese_file_keys);
  // The pack author's Chinese last, over the mods' own (the namespaces'
  // English is complete now; a key's own Chinese decides it whenever
  // present): the scripts', then the files' (the scripts' lack the files' keys).
  std::vector<ChineseFile> chinese_tables;
  for (auto& [ns, table] : script_chinese) chinese_tables.push_back(ChineseFile{std::string(ns), std::move(table)});
  std::move(chinese_files.begin(), chinese_files.end(), std::back_inserter(chinese_tables));
  for (ChineseFile& file : chinese_tables) {
    NamespaceSource& source = *result.sources.find(file.ns);
    if (const LangDict* table = result.english.find(file.ns))
      for (const auto& [key, value] : file.table) source.kubejs_chinese += table->contains(key) ? 1 : 0;
    store_table(result.chinese, file.ns, std::move(file.table));
  }
}

NamespaceDicts DataAggregator::_aggregate_kubejs_script_names(ModScanResult& result, const KeysByNamespace& file_keys,
                                                             const KeysByNamespace& chinese_file_keys) {
  const kubejs_names::StartupNames scripts = kubejs_names::read_startup_names(instance_dir);
  if (scripts.names.empty() && scripts.unresolved.empty() && scripts.objects_found == 0) return {};
  // KubeJS builds one English table at game start: the objects' names
  // first, then the ClientEvents.lang entries over them, then the
  // kubejs/assets/<ns>/lang files over both (KubeJS 6 and 7; that table
  // ranks above the mods). So a lang-event text replaces a mod's text as the
  // pack's en_us.json does, but not a key that file gives; an object's name
  // only fills a key no file has (it can only meet a mod's key through an
  // explicit translationKey, where the mod's text is the one that was meant).
  std::size_t added = 0;
  for (const kubejs_names::Origin pass : {kubejs_names::Origin::kLangEvent, kubejs_names::Origin::kRegistry}) {
    for (const kubejs_names::ScriptName& name : scripts.names) {
      if (name.origin != pass) continue;
      // A name written in Chinese already shows so in every language.
      if (has_cjk(name.text)) continue;
      // (A translationKey may name another namespace's key: any table counts.)
      const bool kept = pass == kubejs_names::Origin::kRegistry
                            ? std::any_of(result.english.begin(), result.english.end(),
                                          [&](const auto& t) { return t.second.contains(name.key); })
                            : file_keys.contains(name.ns) && file_keys.at(name.ns).contains(name.key);
      if (kept) continue;
      LangDict* table = result.english.find(name.ns);
      NamespaceSource& source = note_source(result, name.ns, name.file);
      if (!result.formats.contains(name.ns)) {
        result.formats.set(name.ns, "json");
        source.english_archive = name.file;
      }
      if (!table) table = &result.english.set(name.ns, LangDict{});
      source.english_unreadable = false;
      ++source.kubejs_english;
      if (!set_kubejs_english(result, source, name.ns, *table, name.key, json::Value(name.text))) ++added;
    }
  }
  // The pack author's Chinese from 'zh_cn' lang events, after the English
  // (which drops a mod's Chinese for a text the pack rewrote) and below the
  // pack's zh_cn files, as KubeJS ranks them.
  NamespaceDicts script_chinese;  // a later text for a key replaces an earlier one, as in KubeJS
  for (const kubejs_names::ScriptName& name : scripts.names) {
    if (name.origin != kubejs_names::Origin::kChineseLangEvent) continue;
    if (const auto it = chinese_file_keys.find(name.ns); it != chinese_file_keys.end() && it->second.contains(name.key))
      continue;
    note_source(result, name.ns, name.file);
    LangDict* table = script_chinese.find(name.ns);
    if (!table) table = &script_chinese.set(name.ns, LangDict{});
    table->set(name.key, json::Value(name.text));
  }
  std::size_t chinese = 0;
  for (const auto& [ns, table] : script_chinese) chinese += table.size();
  result.kubejs_script_objects = scripts.objects_found;
  result.kubejs_script_unresolved = scripts.unresolved.size();
  log::info("KubeJS 脚本：找到 " + std::to_string(scripts.objects_found) + " 个物品/方块/流体，其中 " +
            std::to_string(scripts.unresolved.size()) + " 个无法确定 id 或名称；新增英文 " + std::to_string(added) +
            " 条。");
  if (chinese > 0)
    log::info("KubeJS 脚本自带中文 " + std::to_string(chinese) + " 条（ClientEvents.lang('zh_cn')），按整合包作者的译文使用。");
  for (const kubejs_names::UnresolvedCreate& u : scripts.unresolved)
    log::info("KubeJS 脚本 " + u.file + ":" + std::to_string(u.line) + "：" + u.what);
  return script_chinese;
}

LangDict DataAggregator::_aggregate_from_zips(std::vector<UnreadableFile>* unreadable, const KeyFilter* keep_only,
                                              OrderedMap<std::uint16_t>* name_rank) {
  LangDict pack_chinese_dict;
  // With keep_only: each pack's keys that it does not hold, and how many
  // distinct ones they are between them.
  std::vector<KeySet> unused;
  std::size_t unused_count = 0;
  // Bottom of the user's list first: each pack higher up replaces the texts
  // of the packs below it.
  const std::vector<fs::path> packs(zip_paths.rbegin(), zip_paths.rend());
  read_parallel_merge_in_order<PackRead>(
      packs.size(), scan_threads,
      [&](std::size_t i) { return read_pack(packs[i], options, keep_only, content_sources); },
      [&](std::size_t i, std::future<PackRead>& read) {
        const fs::path& path = packs[i];
        const std::string zip_name = path_text(path.filename());
        log::info("正在读取社区汉化包 (优先级高): " + zip_name);
        PackRead pack = read.get();
        if (!pack.valid) {
          log::warning("社区汉化包路径无效或文件不存在，已跳过: " + path_text(path));
          if (unreadable) unreadable->push_back(UnreadableFile{path_text(path), "community", "路径无效、文件不存在或不是ZIP文件"});
          return;
        }
        for (const auto& [is_error, line] : pack.lines) {
          if (is_error) log::error(line);
          else log::warning(line);
        }
        if (unreadable) {
          for (UnreadableFile& u : pack.unreadable) unreadable->push_back(std::move(u));
        }
        if (pack.refused) throw ZipUnsupportedError(*pack.refused);
        const std::size_t count = pack.table.size() + pack.unused.size();
        if (name_rank) {
          // Packs come bottom first: a higher pack's rank replaces a lower one's.
          const auto rank = static_cast<std::uint16_t>(std::min<std::size_t>(packs.size() - i, 65535));
          for (const auto& [key, value] : pack.table)
            if (is_name_key(key, false)) name_rank->set(key, rank);
        }
        merge_dict(pack_chinese_dict, std::move(pack.table));
        unused_count += pack.unused.count_not_in(unused);
        unused.push_back(std::move(pack.unused));
        log::info("从 " + zip_name + " 加载了 " + std::to_string(count) + " 条汉化。");
        std::vector<UnreadableFile> ignored;
        merge_claimed(pack.content, ArchiveName{ArchiveKind::community_pack, zip_name, path_text(path)},
                      content_sources, unreadable ? *unreadable : ignored);
      },
      on_archive_read);
  log::info("从所有社区汉化包中聚合完成，共 " + std::to_string(pack_chinese_dict.size() + unused_count) +
            " 条独立汉化。");
  return pack_chinese_dict;
}

}  // namespace varnel
