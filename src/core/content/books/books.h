// Guide books in mod jars and community packs: Patchouli books and GuideME
// guides. Which archive entries belong to a book, what stage 1 collects of
// them (per book: the mods' English files, their own Chinese files, the
// community packs' Chinese files). The file formats themselves are in
// core/patchouli.h and core/guideme.h; a book text's format check is
// text_format_difference in core/format_codes.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <unordered_set>
#include <vector>

#include "core/content/patchouli/patchouli.h"
#include "core/types.h"
#include "utils/json.h"

namespace varnel {

class ZipReader;

// A book file larger than this is passed over (with a WARNING): real pages
// are a few KB, the largest a few tens of KB.
inline constexpr std::uint64_t kMaxBookFileSize = 256 * 1024;

// ------------------------------------------------------------ entry names ----

enum class BookEntryType {
  kPatchouliBookJson,  // <assets|data>/<ns>/patchouli_books/<book>/book.json
  kPatchouliFile,      // <assets|data>/<ns>/patchouli_books/<book>/<lang>/<categories|entries>/**.json
  kGuidePage,          // assets/<ns>/<guide folder>/[_zh_cn/]**.md
};

// What an entry name says about a book file. Names are matched exactly
// (the game reads lower-case paths only), segment by segment as language
// entries are ("a//b/./c" is "a/b/c").
struct BookEntryName {
  BookEntryType type = BookEntryType::kPatchouliFile;
  patchouli::Root root = patchouli::Root::kAssets;  // Patchouli: the top folder
  std::string ns;
  // Patchouli: the book's folder; GuideME: the guide's folder below
  // assets/<ns>/ ("ae2guide", "guides/ns/name").
  std::string book;
  bool chinese = false;  // zh_cn (Patchouli) or _zh_cn (GuideME); else en_us / the guide's own pages
  // Below the language folder ("entries/basics/intro.json"), or below the
  // guide folder or its _zh_cn folder ("items/charger.md"); "book.json".
  std::string path;
  // Set when the name may not be used to write a file: it holds "..", is
  // absolute, names a drive or holds ':'. Such an entry is refused.
  std::optional<std::string> unsafe;
};

// The book file an entry name stands for, or nothing. Only the files stage 1
// reads are recognised: book.json; Patchouli categories and entries in en_us
// and zh_cn (templates are never translated); GuideME pages in the guide's
// own language and in _zh_cn.
//
// A GuideME guide folder: pages are Markdown files at any depth below
// assets/<ns>/<folder>/. The folder is the first one below the namespace,
// except that guides/<a>/<b>/ (GuideME's default layout, guides/<namespace>/<path>/)
// is one guide folder, and lang/, patchouli_books/, textures/ and models/ are
// never guide folders. Below the guide folder, a first folder _<language>
// (_zh_cn, _ru_ru, ...) holds that language's translations of the pages at
// the same paths; only _zh_cn is taken.
//
// A name that would be such a file but holds "..", starts with "/", names a
// drive or holds ':' is returned with `unsafe` set. Runs for every entry of
// every archive: a name that ends in neither .json nor .md, or a .json name
// without "/patchouli_books/", is settled without further work.
std::optional<BookEntryName> classify_book_entry(std::string_view entry_name);

// ------------------------------------------------------------- collected ----

// One file of a book found in a mod archive.
struct BookFile {
  std::string bytes;          // the file as read: kept for English files below assets/ only
  std::uint32_t archive = 0;  // index into its book's `archives`
  // It could not be read (damaged, not JSON even leniently, over
  // kMaxBookFileSize): it stays English in the game.
  bool unreadable = false;
};

// A community pack's Chinese file for a book file.
struct CommunityBookFile {
  std::string pack;   // the pack's path, as the user gave it
  std::string bytes;  // the file as read (valid JSON / a readable page)
};

struct PatchouliBook {
  std::string ns;
  std::string id;  // the book's folder name; the book is "<ns>:<id>"
  std::vector<std::string> archives;  // every archive a file of it came from, search order, no repeats

  // book.json (the first one met in search order).
  bool has_book_json = false;
  patchouli::Root book_json_root = patchouli::Root::kData;  // assets/: a 1.12.2 book
  // The file could not be read: the book counts as a 1.20+ resource-pack
  // book with no flags (i18n and use_resource_pack false).
  bool book_json_unreadable = false;
  patchouli::BookFlags flags;
  // The texts of book.json a player reads (patchouli::book_json_texts).
  std::vector<std::string> shown_texts;

  // Paths below the language folder, in the order met; the first file of a
  // path in search order wins.
  OrderedMap<BookFile> english;       // assets/.../en_us/: what a pack can give in Chinese
  OrderedMap<BookFile> mod_chinese;   // assets/.../zh_cn/ that the mods ship (bytes not kept)
  OrderedMap<BookFile> data_english;  // data/.../en_us/: a pack cannot replace these (bytes not kept)
  // The community packs' zh_cn files for paths of `english`, top of the
  // user's list first.
  OrderedMap<std::vector<CommunityBookFile>> community;

  // Whether the pack can give this book in Chinese at all: English files
  // below assets/, contents the game reads through resource packs. (A book
  // with "i18n" is one too: its literal texts are translated, its language
  // keys left to the language files.)
  bool translatable(std::optional<int> pack_format = std::nullopt) const;
};

struct GuideMeGuide {
  std::string ns;
  std::string folder;  // below assets/<ns>/
  std::vector<std::string> archives;
  OrderedMap<BookFile> english;      // pages by path below the folder, bytes kept
  OrderedMap<BookFile> mod_chinese;  // _zh_cn pages the mods ship (bytes not kept)
  OrderedMap<std::vector<CommunityBookFile>> community;  // top of the user's list first
};

// Every book stage 1 found, in the order first met (mod archives in search
// order, each archive's entries in directory order).
struct BookCollection {
  OrderedMap<PatchouliBook> patchouli;  // keyed "<ns>:<book>"
  OrderedMap<GuideMeGuide> guides;      // keyed "<ns>:<folder>"

  bool empty() const { return patchouli.empty() && guides.empty(); }
};

// Where a translated file goes in the pack.
std::string patchouli_target_path(const PatchouliBook& book, std::string_view path);  // assets/<ns>/patchouli_books/<id>/zh_cn/<path>
std::string guide_target_path(const GuideMeGuide& guide, std::string_view path);      // assets/<ns>/<folder>/_zh_cn/<path>

// --------------------------------------------------------- reading (stage 1) ----

// One book file of an archive as a worker thread read it (no logging there).
struct BookFileRead {
  enum class Status {
    kRead,      // read (or, where its content is not needed, only noted)
    kTooLarge,  // declared above kMaxBookFileSize: not read
    kFailed,    // could not be read or is not a book file (error says why)
    kUnsafe,    // refused name (name.unsafe says why)
  };
  BookEntryName name;
  std::string entry;  // the entry name in the archive
  Status status = Status::kRead;
  std::string error;
  std::string bytes;  // kept where the collection keeps them
  patchouli::BookFlags flags;  // book.json
  std::vector<std::string> shown_texts;  // book.json: patchouli::book_json_texts
  std::optional<json::TextPosition> lenient_at;  // a JSON file only the lenient rules took
};

// Reads the given book entries of an open archive, in the order given. A
// mod archive's files are read as far as stage 1 needs them (data/ contents
// only noted, the mods' own Chinese files checked and dropped); a community
// pack's are all read and kept. Failures are recorded, never thrown: a book
// file never ends a run.
std::vector<BookFileRead> read_book_files(ZipReader& reader,
                                          const std::vector<std::pair<std::size_t, BookEntryName>>& entries,
                                          bool community);

// The book files of the pack's own KubeJS assets and data
// (<instance>/kubejs/assets/** and kubejs/data/**), read whole, in byte
// order of their paths; `entry` is the path below the instance
// ("kubejs/assets/..."). A path that a link leads out of the instance is
// refused with a WARNING and not listed.
std::vector<BookFileRead> read_instance_book_files(const std::filesystem::path& instance_dir);

// Adds one mod archive's book files to the collection (after the archives
// before it in search order), logging a WARNING for each refused,
// oversized or unreadable file. `display_name` names the archive in log
// lines, `archive` in the run report (`unreadable`).
// With `pack_own`, the files are the pack's own (read_instance_book_files,
// merged after every jar), which the game shows above the jars': each
// replaces a jar's file of the same path, and where the English differs,
// the jars' Chinese file for that path no longer counts.
void merge_mod_book_files(BookCollection& books, const std::string& display_name, const std::string& archive,
                          std::vector<BookFileRead>&& files, std::vector<UnreadableFile>& unreadable,
                          bool pack_own = false);

// Which books a community pack's files may be for: books and guides with
// English files below assets/. Made before the packs are read; read-only
// while they are.
class BookWants {
 public:
  explicit BookWants(const BookCollection& books);
  bool operator()(const BookEntryName& name) const;
  bool empty() const { return patchouli_.empty() && guides_.empty(); }

 private:
  std::unordered_set<std::string> patchouli_, guides_;
};

// Adds one community pack's Chinese book files to the collection: each
// becomes a candidate of the English file at its path (a file for a path
// the mods lack is dropped). Packs come bottom of the user's list first, so
// each one's files go in front of those of the packs before it. Returns how
// many files it took. `unreadable` may be null.
std::size_t merge_pack_book_files(BookCollection& books, const std::string& zip_name, const std::string& pack_path,
                                  std::vector<BookFileRead>&& files, std::vector<UnreadableFile>* unreadable);

// The INFO line of the books the mods hold, or nothing when they hold none.
std::optional<std::string> book_summary_line(const BookCollection& books);

}  // namespace varnel
