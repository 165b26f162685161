// FancyMenu's localization files (config/fancymenu/custom_locals/<folder>/<lang>.local),
// read the way FancyMenu reads them, and written back with new values and
// every other byte kept.
//
// FancyMenu (through its library Konkrete) reads each folder right below
// custom_locals/ (not deeper), every file in it whose name ends with ".local"
// (in any case), the language being the name before the extension. A file is
// read as UTF-8 line by line (a line ends at LF, CR LF or a lone CR). A line
// with a "=" is an entry: its key is what stands before the first "=" with
// every space removed, its value what follows, less one leading space. Any
// other line is ignored; there are no escapes, so a value is one line of
// text taken as it stands ("=" inside it included). A key a language already
// has keeps its first text. The texts of the game's language are used, and a
// key they lack falls back to the English (en_us) text.
//
// A byte-order mark is read as part of the first line by FancyMenu (so the
// first key carries it); it is kept where it was and not counted as part of
// the key here. Lines starting with "#" or "//" are taken for comments: never
// translated, though FancyMenu would read one holding "=" as an entry (no
// menu names such a key).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::menu_locals {

inline constexpr std::string_view kEnglishFile = "en_us.local";
inline constexpr std::string_view kChineseFile = "zh_cn.local";

struct Line {
  std::string text;    // the line without its line end (and without a byte-order mark)
  std::string ending;  // "\n", "\r\n", "\r", or "" for a last line without one
  bool entry = false;  // a "key = value" line
  std::string key;     // as FancyMenu reads it (spaces removed)
  std::size_t value_at = 0;  // where the value starts in `text`

  std::string_view value() const { return std::string_view(text).substr(value_at); }
};

struct LocalFile {
  bool bom = false;
  std::vector<Line> lines;

  // The line end the file uses most (its first one), "\n" when it has none.
  std::string_view line_ending() const;
};

LocalFile parse(std::string_view bytes);

// The file with the values given (one per line; nothing: the line as it is)
// in place of the old ones. With no values given it is the file read, byte
// for byte.
std::string write(const LocalFile& file, const std::vector<std::optional<std::string>>& values);

// The part of a value to translate: without the white space around it,
// which stays where it is.
struct ValueParts {
  std::string_view before, text, after;
};
ValueParts split_value(std::string_view value);

// Whether a value has words to translate besides its codes and placeholders.
bool has_text_to_translate(std::string_view value);

// What differs between the codes of a menu text and its translation
// (nothing when they agree): the game's format codes (format_codes.h), &
// colour codes as a multiset, FancyMenu's %name% variables and
// {"placeholder":...} placeholders as multisets (the latter byte for byte),
// the "{}" slots counted. A translation holding a line break is refused: the
// file has one text a line.
std::optional<std::string> format_difference(std::string_view english, std::string_view translation);

}  // namespace varnel::menu_locals
