// The localization files of FancyMenu's newest versions (from mid-2026):
// every file below config/fancymenu/custom_locals/, at any depth, named
// <locale>.json, <locale>.lang or <locale>.properties (the extension in any
// case). FancyMenu merges them into one dictionary per locale, the files in
// byte order of their paths below custom_locals/ (a later file wins a key),
// and layers the game language's dictionary over the en_us one. A
// {"placeholder":"local"} text first asks the game's own language data and
// only then that dictionary, so a key's Chinese in a resource pack's
// zh_cn.json shows in a Chinese game and the files' English elsewhere.
//
// .json: an object; nested objects become dotted keys, only string values
// count. .lang and .properties: Java's properties syntax, read as UTF-8.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "utils/json.h"

namespace varnel::menu_dictionary {

enum class Format { kJson, kProperties };

struct FileKind {
  std::string locale;  // "en_us": the name before the extension, trimmed, "-" as "_", in lower case
  Format format = Format::kJson;
};

// What a file name stands for; nothing for a file FancyMenu does not read.
std::optional<FileKind> file_kind(std::string_view file_name);

// Key → text, in the order the keys first appear (a repeated key keeps its
// first place and takes its last text).
using Entries = OrderedMap<std::string>;

// The entries of a .json file; an entry whose key or text holds a lone
// surrogate escape is left out. Throws std::runtime_error for a file FancyMenu
// cannot read (no JSON, or a root that is no object).
Entries read_json(std::string_view bytes);

// The entries of a properties file, as java.util.Properties
// reads them: logical lines joined at an odd number of trailing
// backslashes, "#" and "!" comment lines, the key ending at the first
// unescaped "=", ":" or white space, the escapes \t \n \r \f \uXXXX and "\"
// before any other character. Throws std::runtime_error for invalid UTF-8
// or a malformed \u escape (FancyMenu then skips the file).
Entries read_properties(std::string_view bytes);

// Like menu_locals::format_difference, except that a text may hold line
// breaks: the translation must hold as many.
std::optional<std::string> format_difference(std::string_view english, std::string_view translation);

}  // namespace varnel::menu_dictionary
