// The game's language files: how an archive entry is recognised as one, which
// namespace it belongs to, and the two formats (JSON and .lang) for reading
// and writing.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/types.h"

namespace varnel {

// A reader or writer failure; what() is the text shown in log lines.
class LangFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The four kinds of mod language file, as the substring patterns that name them.
inline constexpr std::string_view kEnUsJson = "lang/en_us.json";
inline constexpr std::string_view kEnUsLang = "lang/en_us.lang";
inline constexpr std::string_view kZhCnJson = "lang/zh_cn.json";
inline constexpr std::string_view kZhCnLang = "lang/zh_cn.lang";

// Pieces between "/" with empty pieces and "." dropped ("..", kept).
std::vector<std::string_view> entry_segments(std::string_view entry_name);

// The segment after the first segment that is exactly "assets"; "minecraft"
// when there is none. Never fails.
std::string namespace_from_entry_name(std::string_view entry_name);

// The first of the four patterns found (case-insensitively, as a plain
// substring) in the entry name, or nothing.
std::optional<std::string_view> classify_mod_entry(std::string_view entry_name);

// True when some segment is exactly "assets" and the last is exactly "zh_cn.json".
bool is_pack_chinese_entry(std::string_view entry_name);

// Strict JSON language file: optional leading byte-order mark, then one JSON
// object. Throws LangFileError; never yields part of a file. With `keep`,
// the table holds only the keys it keeps (see json::MemberFilter).
LangDict parse_json_lang(std::string_view bytes, json::MemberFilter* keep = nullptr);

// A JSON language file as read by read_json_lang.
struct JsonLangRead {
  LangDict table;
  // Set when the file is not strict JSON and was read by the lenient rules:
  // where it first departs from strict JSON.
  std::optional<json::TextPosition> lenient_at;
};

// Reads a JSON language file strictly; when that fails and `lenient` is set,
// reads it again by the lenient rules of json::parse_lenient (mods and
// community packs carry files with comments and the like, which the game
// reads). A file that strict reading takes is never read twice. When both
// fail, the LangFileError is the strict reading's. `keep` as for
// parse_json_lang; a file read twice shows it its keys twice.
JsonLangRead read_json_lang(std::string_view bytes, bool lenient, json::MemberFilter* keep = nullptr);

using LangPairs = std::vector<std::pair<std::string, std::string>>;

// .lang file: key=value lines in line order. Throws LangFileError when any
// line is not valid UTF-8 (then no pair at all).
LangPairs parse_dot_lang(std::string_view bytes);

// Stores pairs one after the other (a repeated key keeps its first position).
void merge_pairs(LangDict& into, const LangPairs& pairs);
// The same, moving the keys and texts out of `pairs`.
void merge_pairs(LangDict& into, LangPairs&& pairs);
void merge_dict(LangDict& into, const LangDict& from);
// The same, moving the texts out of `from`, which must not be used afterwards.
void merge_dict(LangDict& into, LangDict&& from);

// The text a value stands for in a .lang file: a string as itself; any other
// JSON value (number, true, false, null, array, object) as its compact JSON
// text, e.g. 42, true, ["a","b"]. Throws LangFileError for text that cannot
// be encoded as UTF-8.
std::string lang_value_text(const json::Value& value);

// The bytes of a JSON language file in the program's JSON text form.
std::string json_lang_text(const LangDict& dict);
// The bytes of a .lang file: header line, then key=value lines.
std::string dot_lang_text(const LangDict& dict);
// The same bytes appended to `out`, whose room is reserved first from the
// table's text sizes (a buffer used again keeps its memory). On failure `out`
// may hold part of the text.
void append_json_lang_text(std::string& out, const LangDict& dict);
void append_dot_lang_text(std::string& out, const LangDict& dict);

// Write the table to path (replacing the file). Throws LangFileError. A crash
// mid-write never leaves a truncated file in place of an earlier good one.
void write_json_lang(const std::filesystem::path& path, const LangDict& dict);
void write_dot_lang(const std::filesystem::path& path, const LangDict& dict);

}  // namespace varnel
