// A content source: one kind of text the pack carries besides the language
// keys (guide books, a quest book, ...), from the files it is read from to
// the files the run writes and the report's counts. The run knows sources
// only through this interface; the registry (registry.h) lists them.
//
// A run calls each source in this order (every step may be skipped by a
// source that has nothing to do there; all but claims and read run on the
// run's own thread):
//
//   stage 1   claims / read (worker threads) -> merge, for every archive:
//             the mod jars in search order, then mods_read(), then the
//             community packs bottom of the user's list first
//   instance  read_instance (runs with a game instance only)
//   stage 2   plan
//   stage 3   queue_texts -> (the AI stage) -> take_answers
//   stage 4   pack_files, then write_instance (with an instance), then
//             coverage for the report
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/content/content_queue.h"
#include "core/content/coverage.h"
#include "core/types.h"

namespace varnel {

class ZipReader;

enum class ArchiveKind {
  mod,             // a mod jar below the Mods folder (or a jar inside one)
  community_pack,  // a community translation pack
};

// An archive as stage 1 names it.
struct ArchiveName {
  ArchiveKind kind = ArchiveKind::mod;
  // In log lines: the jar's file name ("a.jar", "a.jar!/META-INF/jarjar/b.jar"),
  // the pack's file name.
  std::string display;
  // In the report: the jar below the Mods folder, the pack's path as the
  // user gave it.
  std::string label;
};

// What a source read of one archive on a worker thread, until it is merged.
class ArchiveRead {
 public:
  virtual ~ArchiveRead() = default;
};

// The game instance's files as a source may use them. Every write goes
// through the instance's record of changes: the original is backed up first
// and the undo puts it back.
class InstanceFiles {
 public:
  virtual ~InstanceFiles() = default;
  virtual const std::filesystem::path& dir() const = 0;
  // The file as Varnel found it before it ever wrote there (nothing when
  // Varnel made it), or as it is now when Varnel never wrote it.
  virtual std::optional<std::string> read_original(const std::string& relative) const = 0;
  virtual std::optional<std::string> read_current(const std::string& relative) const = 0;
  // Varnel wrote the file (in this run or an earlier one).
  virtual bool wrote(const std::string& relative) const = 0;
  // Backs up and writes; false when the path is refused (WARNING logged).
  // Throws instance::InstanceError when the file or its backup cannot be written.
  virtual bool write(const std::string& relative, std::string_view bytes) = 0;
  // A source's own state between runs, kept below the instance's .varnel/.
  virtual std::optional<std::string> read_state(std::string_view name) const = 0;
  virtual void write_state(std::string_view name, std::string_view text) = 0;
};

// What stage 1 found in the mod jars once every one is merged.
struct ModsRead {
  std::vector<std::string> namespaces;  // those with an English language table, in the order claimed
  // The game instance of the run; empty: none. Its KubeJS assets rank above
  // the jars, as the game loads them.
  std::filesystem::path instance_dir;
};

// A language key a source adds to the English tables: a text its files show
// through the game's language files though no mod's file has the key.
struct LanguageEntry {
  std::string ns;
  std::string key;
  std::string english;
  std::string origin;  // where it was found, for the report (an archive below the Mods folder)
};

// What stage 2 knows that a source's plan may depend on.
struct ContentPlanContext {
  // The resource-pack format the pack is written with; nothing: not known.
  std::optional<int> pack_format;
  // The longest text one request carries (max_batch_chars); 0: no bound.
  std::size_t max_part_chars = 0;
  // Whether a language table of the run (any namespace: the mods', KubeJS's,
  // packmenu's) has the key; unset: not known.
  std::function<bool(std::string_view key)> language_key_exists;
};

class ContentSource {
 public:
  virtual ~ContentSource() = default;

  // -- stage 1: archives. Language files are never offered; every other
  // entry is offered to the sources in the registry's order and goes to the
  // first that claims it.

  // Whether the source reads this entry. Called on worker threads, also
  // while merge() runs for an earlier archive: it may only look at what
  // mods_read() fixed (for community packs) or at nothing at all (mods).
  virtual bool claims(std::string_view /*entry_name*/, ArchiveKind /*kind*/) const { return false; }
  // Reads the entries it claimed of one open archive, in directory order.
  // Worker thread, no logging: failures are kept in the result for merge().
  virtual std::unique_ptr<ArchiveRead> read(ZipReader& /*reader*/, const std::vector<std::size_t>& /*entries*/,
                                            ArchiveKind /*kind*/) const {
    return nullptr;
  }
  // Takes one archive's read, in search order; logs what it must and adds
  // files that could not be read to `unreadable`.
  virtual void merge(std::unique_ptr<ArchiveRead> /*read*/, const ArchiveName& /*archive*/,
                     std::vector<UnreadableFile>& /*unreadable*/) {}
  // Every mod jar is merged; the community packs come next. Files it reads
  // now and cannot use go to `unreadable`.
  virtual void mods_read(const ModsRead& /*mods*/, std::vector<UnreadableFile>& /*unreadable*/) {}
  // Then the keys it adds to the English tables, translated from here on as
  // any language key; a key a table already has keeps its text.
  virtual std::vector<LanguageEntry> language_entries() const { return {}; }

  // Namespaces whose language files below the instance's kubejs/assets/ the
  // source writes itself: stage 1 does not read them as the pack author's
  // texts (a later run would translate the source's own output again).
  virtual std::vector<std::string> instance_language_namespaces() const { return {}; }

  // -- the game instance
  virtual void read_instance(const InstanceFiles& /*files*/) {}

  // -- stage 2: decides what each file gets (the mod's own Chinese, a
  // community file that still fits, or texts to translate).
  virtual void plan(const ContentPlanContext& /*context*/) {}

  // -- stage 3: queues the texts to translate, each with the check its
  // answers must pass, and keeps the handles; once the AI stage is done,
  // takes the answers back by those handles.
  virtual void queue_texts(ContentQueue& /*queue*/) {}
  virtual void take_answers(ContentQueue& /*queue*/) {}

  // -- stage 4: the pack's files (moved out), the instance's files.
  virtual std::vector<PackFile> pack_files() { return {}; }
  // Throws instance::InstanceError when a file cannot be written.
  virtual void write_instance(InstanceFiles& /*files*/) {}

  // Its part of the report, in the form every renderer reads.
  virtual ContentCoverage coverage() const = 0;
};

}  // namespace varnel
