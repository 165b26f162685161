#include "core/content/menus/menu_dictionary.h"

#include <algorithm>
#include <stdexcept>

#include "core/content/menus/menu_locals.h"
#include "utils/json.h"
#include "utils/text.h"

namespace varnel::menu_dictionary {

namespace {

constexpr std::pair<std::string_view, Format> kExtensions[] = {
    {".json", Format::kJson}, {".lang", Format::kProperties}, {".properties", Format::kProperties}};

void flatten(const std::string& prefix, const json::Object& object, Entries& out) {
  for (const auto& [name, value] : object) {
    std::string key = prefix.empty() ? std::string(name) : prefix + "." + std::string(name);
    if (const std::string* s = value.if_string()) {
      // A lone surrogate (\ud800) read from a \u escape can be neither sent
      // nor written: such an entry stays FancyMenu's own.
      if (!text::is_valid_utf8(key) || !text::is_valid_utf8(*s)) continue;
      out.set(key, *s);
    } else if (const json::Object* inner = value.if_object()) {
      flatten(key, *inner, out);
    }
  }
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\f'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Java's loadConvert: the escapes of a key or a value. \u escapes are UTF-16
// units; a pair makes one character, a lone surrogate becomes U+FFFD.
std::string unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  char32_t high = 0;  // a pending high surrogate
  auto flush_high = [&] {
    if (high) text::append_utf8(out, U'\uFFFD');
    high = 0;
  };
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      flush_high();
      // A backslash at the very end stands for nothing (Java drops it).
      if (s[i] != '\\') out += s[i];
      ++i;
      continue;
    }
    const char c = s[i + 1];
    i += 2;
    if (c == 'u') {
      char32_t unit = 0;
      for (int k = 0; k < 4; ++k) {
        const int v = i + k < s.size() ? hex_value(s[i + k]) : -1;
        if (v < 0) throw std::runtime_error("Malformed \\uxxxx encoding.");
        unit = unit * 16 + static_cast<char32_t>(v);
      }
      i += 4;
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        flush_high();
        high = unit;
      } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
        if (high) text::append_utf8(out, 0x10000 + ((high - 0xD800) << 10) + (unit - 0xDC00));
        else text::append_utf8(out, U'\uFFFD');
        high = 0;
      } else {
        flush_high();
        text::append_utf8(out, unit);
      }
      continue;
    }
    flush_high();
    switch (c) {
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 'f': out += '\f'; break;
      default: out += c;
    }
  }
  flush_high();
  return out;
}

}  // namespace

std::optional<FileKind> file_kind(std::string_view file_name) {
  const std::string lower = text::ascii_lower(file_name);
  for (const auto& [extension, format] : kExtensions) {
    if (lower.size() < extension.size() || !lower.ends_with(extension)) continue;
    std::string locale = text::ascii_lower(text::trim(file_name.substr(0, file_name.size() - extension.size())));
    std::replace(locale.begin(), locale.end(), '-', '_');
    return FileKind{std::move(locale), format};
  }
  return std::nullopt;
}

Entries read_json(std::string_view bytes) {
  const json::Value root = json::parse_lenient(bytes).value;
  const json::Object* object = root.if_object();
  if (!object) throw std::runtime_error("根不是 JSON 对象");
  Entries out;
  flatten("", *object, out);
  return out;
}

Entries read_properties(std::string_view bytes) {
  if (!text::is_valid_utf8(bytes)) throw std::runtime_error("不是有效的 UTF-8");
  Entries out;
  std::size_t pos = 0;
  // The next natural line (without its end), or nothing at the end.
  auto natural_line = [&]() -> std::optional<std::string_view> {
    if (pos >= bytes.size()) return std::nullopt;
    const std::size_t end = bytes.find_first_of("\r\n", pos);
    const std::string_view line = bytes.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (end == std::string_view::npos) pos = bytes.size();
    else pos = end + (bytes[end] == '\r' && end + 1 < bytes.size() && bytes[end + 1] == '\n' ? 2 : 1);
    return line;
  };
  auto trailing_backslashes = [](std::string_view s) {
    std::size_t n = 0;
    while (n < s.size() && s[s.size() - 1 - n] == '\\') ++n;
    return n;
  };
  while (const auto first = natural_line()) {
    std::string_view line = *first;
    std::size_t lead = 0;
    while (lead < line.size() && is_space(line[lead])) ++lead;
    line.remove_prefix(lead);
    if (line.empty() || line.front() == '#' || line.front() == '!') continue;
    // A logical line: natural lines joined where one ends in an odd number
    // of backslashes (that backslash dropped, the next line's leading white
    // space skipped).
    std::string logical(line);
    while (trailing_backslashes(logical) % 2 == 1) {
      logical.pop_back();
      const auto next = natural_line();
      if (!next) break;
      std::string_view more = *next;
      std::size_t skip = 0;
      while (skip < more.size() && is_space(more[skip])) ++skip;
      logical.append(more.substr(skip));
    }
    // The key runs to the first "=", ":" or white space no backslash escapes.
    std::size_t key_end = 0;
    bool escaped = false, separator = false;
    std::size_t value_start = logical.size();
    for (; key_end < logical.size(); ++key_end) {
      const char c = logical[key_end];
      if ((c == '=' || c == ':') && !escaped) {
        separator = true;
        value_start = key_end + 1;
        break;
      }
      if (is_space(c) && !escaped) {
        value_start = key_end + 1;
        break;
      }
      escaped = c == '\\' ? !escaped : false;
    }
    while (value_start < logical.size()) {
      const char c = logical[value_start];
      if (!is_space(c)) {
        if (separator || (c != '=' && c != ':')) break;
        separator = true;
      }
      ++value_start;
    }
    out.set(unescape(std::string_view(logical).substr(0, key_end)),
            unescape(std::string_view(logical).substr(std::min(value_start, logical.size()))));
  }
  return out;
}

std::optional<std::string> format_difference(std::string_view english, std::string_view translation) {
  const auto breaks = [](std::string_view s) { return std::count(s.begin(), s.end(), '\n'); };
  if (breaks(english) != breaks(translation)) return std::string("换行数与原文不同");
  // Line by line the codes must agree as in a one-line menu text.
  std::string e(english), t(translation);
  std::replace(e.begin(), e.end(), '\n', ' ');
  std::replace(t.begin(), t.end(), '\n', ' ');
  return menu_locals::format_difference(e, t);
}

}  // namespace varnel::menu_dictionary
