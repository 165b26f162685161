// The guide books of a run from decision to pack files: for every book file
// the pack could give in Chinese, what it gets — nothing (the mod ships its
// own Chinese file), a community pack's file that still fits the mod's
// current English file, or the AI stage's translation of its texts — and,
// once the AI stage is done, the files to write and the report's counts.
//
//   BookPlan(books)  -> queue_texts (into the AI stage's queue)
//                    -> files(answers) -> PackBuilder
//
// The order per file is the language keys' order: the mod's own Chinese
// first, then the community packs top of the user's list first, then the AI.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/content/books/books.h"
#include "core/content/content_queue.h"
#include "core/content/coverage.h"
#include "core/content/guideme/guideme.h"
#include "core/types.h"

namespace varnel {

// Files of one book by what became of them. Every English file of the book
// is counted once: files = from_mod + from_community + from_ai + english +
// not_replaceable + language_keys. `stale` counts the files whose community
// translations no longer fit (they were translated like files without one,
// so each of them is counted in from_ai or english too).
struct BookCounts {
  std::size_t files = 0;
  std::size_t from_mod = 0;         // the mod ships its own zh_cn file: nothing written
  std::size_t from_community = 0;   // a fitting community file, written as it is
  std::size_t from_ai = 0;          // written with at least one text from the AI (or the memory)
  std::size_t english = 0;          // nothing translated (or unreadable): the game shows the English
  std::size_t not_replaceable = 0;  // contents the game reads from the mod (data/), not from packs
  std::size_t language_keys = 0;    // a file of an "i18n" book holding nothing but language keys
  std::size_t stale = 0;            // community files that no longer fit the current English file
  // Texts of the files sent through the AI stage, and of those how many
  // came back translated; a text that did not stays English in its file.
  std::size_t texts = 0;
  std::size_t texts_translated = 0;
  // Of the texts of files that were written (from_ai), those that stayed
  // English inside them (their answer broke the format check, their batch
  // failed): such a file counts as translated, but the player still reads
  // these lines in English.
  std::size_t texts_left_english = 0;
  void add(const BookCounts& other);
};

// A community file that no longer fits, with why.
struct StaleBookFile {
  std::string path;  // below the book's language folder (Patchouli) or guide folder (GuideME)
  std::string pack;
  std::string reason;
};

// One row of the report's books part.
struct BookCoverage {
  std::string kind;  // "patchouli" or "guideme"
  std::string ns;
  std::string book;  // the Patchouli book's folder, or the guide's folder below assets/<ns>/
  BookCounts counts;
  std::vector<StaleBookFile> stale_files;
};

// The books' part of the report in the form every renderer reads: one row
// per book, the totals, the command line's and the window's lines, and the
// report's `books` member as its first version had it.
ContentCoverage books_coverage(const std::vector<BookCoverage>& books);

class BookPlan {
 public:
  BookPlan() = default;
  // Decides every book file. `pack_format` (the pack's resource-pack
  // format, when known) decides which Patchouli contents the game reads from
  // packs; `max_part_chars` bounds the parts a GuideME page body is sent in
  // (0: whole bodies). Files are parsed here; `books` is not needed afterwards.
  BookPlan(const BookCollection& books, std::optional<int> pack_format, std::size_t max_part_chars);

  // Queues the texts to translate, each with its format's check.
  void queue_texts(ContentQueue& queue);

  // The pack's book files after the AI stage (answers read from the queue
  // by the handles queue_texts kept): the fitting community files and the
  // translated ones (a file with nothing translated is not written: the game
  // falls back to English for it). Fills the counts of coverage().
  std::vector<PackFile> files(const ContentQueue& queue);

  const std::vector<BookCoverage>& coverage() const { return coverage_; }

  // The INFO line of what the pack carries of the books; nothing without books.
  std::optional<std::string> summary_line() const;

 private:
  // A text of a file sent to the AI stage.
  struct Unit {
    std::string key;      // moved into the queue by queue_texts
    std::string english;  // the same
    FormatCheck check;
    ContentQueue::Handle handle = ContentQueue::kNone;  // set by queue_texts
    std::string member;  // Patchouli: the member's path (a GuideME unit's place in its job says what it is)
  };
  // A file whose texts go through the AI stage.
  struct Job {
    std::size_t row;  // in coverage_
    std::string target;
    bool guide = false;
    // Patchouli
    json::Value file;
    patchouli::FileKind file_kind = patchouli::FileKind::kEntry;
    // GuideME
    std::optional<guideme::Page> page;
    guideme::BodySplit split;
    bool has_title = false;
    std::size_t first_unit = 0, units = 0;
  };

  void plan_patchouli(const PatchouliBook& book, std::optional<int> pack_format);
  // The community files for one English file, top of the list first: the
  // first that fits (stale_reason gives nothing; it may throw) is taken for
  // `target` (true), those before it are listed as stale in row `row`.
  bool took_community_file(const std::vector<CommunityBookFile>* candidates, std::size_t row, std::string_view path,
                           std::string target,
                           const std::function<std::optional<std::string>(const std::string&)>& stale_reason);
  void plan_guide(const GuideMeGuide& guide, std::size_t max_part_chars);
  void add_unit(std::string key, std::string english, FormatCheck check, std::string member = {});

  std::vector<BookCoverage> coverage_;
  std::vector<PackFile> taken_;  // fitting community files
  std::vector<Job> jobs_;
  std::vector<Unit> units_;
};

}  // namespace varnel
