// Patchouli guide books: what a book is (its book.json flags and where its
// contents live), which members of a category or entry file a player reads,
// a file with those members translated, whether an existing Chinese file
// still fits the mod's current English one, and the formatting codes a
// translation must keep.
//
// How the game finds a book: book.json sits in data/<ns>/patchouli_books/<book>/
// (assets/... on 1.12.2). The contents are <lang>/categories/**.json,
// <lang>/entries/**.json and <lang>/templates/**.json below the book folder,
// under assets/ (read through resource packs, so a pack can replace them) or
// under data/ (read from the mod itself: a pack cannot). For each file of
// en_us/ the game loads the same path of the player's language and falls
// back to en_us file by file; a Chinese file replaces the whole JSON, so it
// must keep every member that is not text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/types.h"
#include "utils/json.h"

namespace varnel::patchouli {

// The two book.json members that decide how a book is translated.
struct BookFlags {
  // The book's texts are language keys, translated through the language
  // files: no book file of its own is written for it.
  bool i18n = false;
  // 1.17 - 1.19: the contents are read from assets/ (through resource packs)
  // instead of data/.
  bool use_resource_pack = false;
  bool operator==(const BookFlags&) const = default;
};

// The flags of a book.json object. Members that are missing or not true
// (or "true", which the game's reader takes too) count as false.
BookFlags book_flags(const json::Value& book_json);
// The same from the file's bytes, read leniently as the game does. Throws
// LangFileError when they are not a JSON object even by the lenient rules.
BookFlags read_book_flags(std::string_view bytes);

// The texts of a book.json a player reads, as Patchouli shows them: the
// book's `name` (its item's name too), `landing_text` and `subtitle`, each
// looked up as a language key and shown as it is when no language has the
// key. In the order named; members that are missing, empty or no strings
// are left out.
std::vector<std::string> book_json_texts(const json::Value& book_json);

// The top folder that holds a book's files.
enum class Root { kAssets, kData };

// Whether the game reads contents kept under `where` from resource packs, so
// that a pack can give them in Chinese. With the pack's resource-pack format
// the game version's rule applies: 1.12.2 (format 3 and below) and 1.20 on
// (15 and above) read assets/; 1.14 - 1.16 (4 to 6) read data/; 1.17 - 1.19
// (7 to 13) read assets/ exactly when use_resource_pack is set. Without a
// format, contents under assets/ count as read from packs (a mod ships them
// where the game it is made for reads them) and contents under data/ never do.
bool read_from_resource_packs(Root where, const BookFlags& flags, std::optional<int> pack_format = std::nullopt);

// What a content file is, from its path below the language folder.
enum class FileKind { kCategory, kEntry, kTemplate };
// "categories/...", "entries/..." or "templates/...": the first folder of
// the path; nothing for any other path.
std::optional<FileKind> file_kind(std::string_view path_in_language);

// A category or entry file as read: one JSON object, read strictly first and
// by the lenient rules when that fails (the game's reader is lenient).
struct ParsedFile {
  json::Value value;  // an object
  std::optional<json::TextPosition> lenient_at;  // set when only the lenient rules took it
};
// Throws LangFileError (not UTF-8, not JSON even leniently, not an object).
ParsedFile parse_file(std::string_view bytes);

// One text a player reads, with a path that names its member the same way
// in every file of that shape: "name", "description", "pages[2].text",
// "pages[0]" (a page written as a bare string).
struct TextMember {
  std::string path;
  std::string text;
  bool operator==(const TextMember&) const = default;
};

// The text members of a file, in document order. Categories: name and
// description. Entries: name, and in each element of pages its text and
// title, plus name on multiblock and entity pages and link_text on link
// pages; a page of a type Patchouli does not define (a mod's own page or a
// template) keeps everything but text and title. A page given as a bare
// string is a text page. Only members whose value is a string count;
// templates have none.
std::vector<TextMember> text_members(const json::Value& file, FileKind kind);

// The file with each text member whose path `translations` holds replaced by
// that text; every other member (and a text member without a translation)
// stays as it is, in its place.
json::Value with_translations(json::Value file, FileKind kind, const OrderedMap<std::string>& translations);

// The bytes of a written book file: UTF-8, two spaces a level, members in the
// order of the file it was made from, non-ASCII characters as themselves,
// the platform's line ending, none after the last brace. Throws
// json::EncodeError for a text that is not valid UTF-8.
std::string file_text(const json::Value& file);

// Why a Chinese file made for some version of the book does not fit the
// current English file; nothing when it fits. It fits when both hold the
// same members (order aside) with the same values, text members aside: where
// the English file has a text member, the Chinese file must have one too,
// with any text. Numbers compare by value (1 and 1.0 are equal).
std::optional<std::string> stale_reason(const json::Value& english, const json::Value& chinese, FileKind kind);

// The formatting codes of a text in the order they stand: every $(...) code
// ($(br), $(l:entry#anchor), $(), the book's own macros...), every /$ and
// every <br>.
std::vector<std::string> formatting_codes(std::string_view text);

// What differs between the formatting codes of an English text and its
// translation (as a multiset, then in order), as a short description;
// nothing when they agree.
// Whether a text of a book with "i18n" is a language key ("mymod.book.intro")
// rather than a text shown as it is ("Getting Started"): one word of
// lower-case letters, digits and "_-.:/" with at least one dot.
bool looks_like_language_key(std::string_view text);

std::optional<std::string> format_difference(std::string_view english, std::string_view translation);

}  // namespace varnel::patchouli
