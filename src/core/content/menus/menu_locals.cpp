/*
 * Splits a .local file into lines that keep every byte, puts new values into those lines, and
 * compares the codes of a text with those of its translation. parse and write mirror each other:
 * each line holds its text, its own line end and the offset of its value, so write can replace a
 * value and copy the rest. codes_of, which serves format_difference, and has_text_to_translate
 * walk a text with the same scanners for placeholders and variables, so a change to a scanner
 * alters both what is compared and what counts as translatable.
 */
#include "core/content/menus/menu_locals.h"

#include <cctype>

#include "core/format_codes.h"
#include "utils/text.h"

namespace varnel::menu_locals {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kSection = "\xC2\xA7";

// The cast matters: a byte of 0x80 or above may be a negative char, and passing that to isalnum is
// undefined.
bool is_name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == ':' || c == '.' || c == '-';
}

bool is_colour_code(char c) {
  const char l = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return (l >= '0' && l <= '9') || (l >= 'a' && l <= 'f') || (l >= 'k' && l <= 'o') || l == 'r';
}

// The end of a FancyMenu placeholder starting at s[at] ('{' then
// "placeholder" as the first member), past its closing brace; npos when
// there is none. Strings are skipped with their escapes, so braces inside
// a value do not count.
std::size_t placeholder_end(std::string_view s, std::size_t at) {
  // Only looks ahead to the first member; the scan below starts again at the opening brace so that
  // the depth counts it.
  std::size_t i = at + 1;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  if (!s.substr(i).starts_with("\"placeholder\"")) return std::string_view::npos;
  int depth = 0;
  bool in_string = false;
  for (i = at; i < s.size(); ++i) {
    const char c = s[i];
    if (in_string) {
      // Steps over the escaped character, so \" does not end the string.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    // In {"placeholder":"x","values":{"a":"b"}} the first closing brace takes the depth from 2 to
    // 1, and the second reaches 0 and ends the placeholder.
    if (c == '"') in_string = true;
    else if (c == '{') ++depth;
    else if (c == '}' && --depth == 0) return i + 1;
  }
  return std::string_view::npos;
}

// "%name%": FancyMenu's variables (%playername%, %version%, and %n% for a
// line break in its texts). The end past the closing '%', or npos.
std::size_t variable_end(std::string_view s, std::size_t at) {
  std::size_t i = at + 1;
  while (i < s.size() && is_name_char(s[i])) ++i;
  // Refuses an empty name ("%%") and a name cut short by another character: in "50% of" the space
  // stops the scan, so the '%' is plain text.
  if (i == at + 1 || i >= s.size() || s[i] != '%') return std::string_view::npos;
  return i + 1;
}

struct Codes {
  std::vector<std::string> ampersand, variables, placeholders;
  std::size_t slots = 0;  // "{}"
};

// Takes a placeholder or variable as one piece and jumps past it, so a '&' or '%' inside a
// placeholder is not counted again. "&aHi %n% {}" gives one ampersand code, one variable and one
// slot.
Codes codes_of(std::string_view s) {
  Codes out;
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '{') {
      if (const std::size_t end = placeholder_end(s, i); end != std::string_view::npos) {
        out.placeholders.emplace_back(s.substr(i, end - i));
        i = end;
        continue;
      }
      if (i + 1 < s.size() && s[i + 1] == '}') ++out.slots;
    } else if (c == '%') {
      if (const std::size_t end = variable_end(s, i); end != std::string_view::npos) {
        out.variables.emplace_back(s.substr(i, end - i));
        i = end;
        continue;
      }
    } else if (c == '&' && i + 1 < s.size() && is_colour_code(s[i + 1])) {
      // Stored in lower case, so "&A" in one text matches "&a" in the other.
      out.ampersand.push_back("&" + std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(s[i + 1])))));
      i += 2;
      continue;
    }
    ++i;
  }
  return out;
}

}  // namespace

// The first line that has an ending decides, even in a file with mixed ones. The view may point
// into that line, so the LocalFile must outlive it.
std::string_view LocalFile::line_ending() const {
  for (const Line& l : lines)
    if (!l.ending.empty()) return l.ending;
  return "\n";
}

LocalFile parse(std::string_view bytes) {
  LocalFile file;
  if (bytes.starts_with(kBom)) {
    file.bom = true;
    bytes.remove_prefix(kBom.size());
  }
  std::size_t at = 0;
  // A final line end adds no empty line after it, and empty input gives no lines.
  while (at < bytes.size()) {
    Line line;
    const std::size_t end = bytes.find_first_of("\r\n", at);
    if (end == std::string_view::npos) {
      line.text = bytes.substr(at);
      at = bytes.size();
    } else {
      line.text = bytes.substr(at, end - at);
      // CR LF is taken as one ending; otherwise the LF would make an extra empty line and shift
      // the indexes that values are matched by.
      const std::size_t len = bytes[end] == '\r' && end + 1 < bytes.size() && bytes[end + 1] == '\n' ? 2 : 1;
      line.ending = bytes.substr(end, len);
      at = end + len;
    }
    const std::string_view trimmed = text::trim(line.text);
    const std::size_t eq = line.text.find('=');
    if (eq != std::string::npos && !trimmed.starts_with('#') && !trimmed.starts_with("//")) {
      // Only spaces are dropped, so a tab stays in the key. "my key = Hello" has its "=" at 7,
      // giving the key "mykey" and a value that starts at 9.
      for (const char c : std::string_view(line.text).substr(0, eq))
        if (c != ' ') line.key += c;
      line.value_at = eq + 1;
      if (line.value_at < line.text.size() && line.text[line.value_at] == ' ') ++line.value_at;
      line.entry = !line.key.empty();
    }
    file.lines.push_back(std::move(line));
  }
  return file;
}

std::string write(const LocalFile& file, const std::vector<std::optional<std::string>>& values) {
  std::string out;
  if (file.bom) out += kBom;
  for (std::size_t i = 0; i < file.lines.size(); ++i) {
    const Line& l = file.lines[i];
    // `values` goes by line index and may be shorter than the file; a value given for a line that
    // is no entry is ignored.
    if (i < values.size() && values[i] && l.entry) {
      out.append(l.text, 0, l.value_at);
      out += *values[i];
    } else {
      out += l.text;
    }
    out += l.ending;
  }
  return out;
}

// The parts are views into `value` and joined again give it exactly: "  Hi " becomes "  ", "Hi"
// and " ". A blank value goes wholly into `before`.
ValueParts split_value(std::string_view value) {
  const std::string_view core = text::trim(value);
  if (core.empty()) return {value, {}, {}};
  const std::size_t begin = static_cast<std::size_t>(core.data() - value.data());
  return {value.substr(0, begin), core, value.substr(begin + core.size())};
}

// Skips codes and returns at the first word character. "&a%n%" is used up without one, so it gives
// false.
bool has_text_to_translate(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '{') {
      if (const std::size_t end = placeholder_end(s, i); end != std::string_view::npos) {
        i = end;
        continue;
      }
    } else if (c == '%') {
      if (const std::size_t end = variable_end(s, i); end != std::string_view::npos) {
        i = end;
        continue;
      }
    } else if (c == '&' && i + 1 < s.size() && is_colour_code(s[i + 1])) {
      i += 2;
      continue;
    } else if (s.substr(i).starts_with(kSection)) {
      i += kSection.size();
      // Whatever character follows the section sign is taken as its code and decoded whole, so the
      // scan never resumes inside a multi-byte character; the test covers a sign at the very end.
      if (i < s.size()) text::decode_one(s, i);
      continue;
    }
    const char32_t cp = text::decode_one(s, i);
    if (text::is_word_character(cp)) return true;
  }
  return false;
}

std::optional<std::string> format_difference(std::string_view english, std::string_view translation) {
  const Codes en = codes_of(english), tr = codes_of(translation);
  CodeDifferences d;
  d.add(format_code_difference(english, translation));
  d.compare("& 格式代码", en.ampersand, tr.ampersand, false);
  d.compare("%变量%", en.variables, tr.variables, false);
  d.compare("FancyMenu 占位符", en.placeholders, tr.placeholders, false);
  d.compare_count("{} 数", en.slots, tr.slots);
  // A value from parse never holds a line break, and one in the translation would split the entry
  // into two lines when the file is read again.
  if (translation.find_first_of("\r\n") != std::string_view::npos && english.find_first_of("\r\n") == std::string_view::npos)
    d.add(std::string("译文含换行（.local 文件每行一条文本）"));
  return d.text();
}

}  // namespace varnel::menu_locals
