#include "core/content/quests/quest_text.h"

#include "core/format_codes.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <string>
#include <vector>

#include <spdlog/fmt/fmt.h>

#include "utils/json.h"
#include "utils/text.h"

namespace varnel::quest_text {

namespace {

constexpr std::string_view kSection = "\xC2\xA7";

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// The code after an & at s[i] ("&a", "&#12AB9F"), or empty when the & does
// not start one. Letters in lower case: the game reads &A as &a.
std::string ampersand_code(std::string_view s, std::size_t i) {
  if (i + 1 >= s.size()) return {};
  if (s[i + 1] == '#') {
    if (i + 8 > s.size()) return {};
    for (std::size_t k = i + 2; k < i + 8; ++k)
      if (!is_hex(s[k])) return {};
    return text::ascii_lower(s.substr(i, 8));
  }
  const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(s[i + 1])));
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'k' && c <= 'o') || c == 'r')
    return std::string{'&', c};
  return {};
}

// The end of a {...} reference starting at s[i] (one past its "}"), or npos
// when no "}" closes it before another "{".
std::size_t reference_end(std::string_view s, std::size_t i) {
  const std::size_t close = s.find_first_of("{}", i + 1);
  if (close == std::string_view::npos || s[close] != '}') return std::string_view::npos;
  return close + 1;
}

struct Codes {
  std::vector<std::string> ampersand, section, references;
  std::size_t escaped_breaks = 0, real_breaks = 0;
};

Codes codes_of(std::string_view s) {
  Codes out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\\' && i + 1 < s.size()) {
      if (s[i + 1] == 'n') ++out.escaped_breaks;
      ++i;  // \& is a literal &, \n a break; neither starts a code
    } else if (c == '\n') {
      ++out.real_breaks;
    } else if (c == '&') {
      if (std::string code = ampersand_code(s, i); !code.empty()) {
        i += code.size() - 1;
        out.ampersand.push_back(std::move(code));
      }
    } else if (s.substr(i).starts_with(kSection)) {
      std::size_t pos = i + kSection.size();
      std::string code(kSection);
      if (pos < s.size()) {
        const std::size_t start = pos;
        text::decode_one(s, pos);
        code += text::ascii_lower(s.substr(start, pos - start));
      }
      out.section.push_back(std::move(code));
      i = pos - 1;
    } else if (c == '{') {
      if (const std::size_t end = reference_end(s, i); end != std::string_view::npos) {
        out.references.emplace_back(s.substr(i, end - i));
        i = end - 1;
      }
    }
  }
  return out;
}

// ---------------------------------------------------------- JSON lines ----

// The place of a text inside a JSON line: the string literal, quotes
// included; for the value of a "text" member, also where its name starts.
struct Span {
  std::size_t begin, end;
  std::size_t name = std::string_view::npos;
};

class JsonTexts {
 public:
  explicit JsonTexts(std::string_view s) : s_(s) {}

  std::vector<Span> run() {
    value(/*component_array=*/true);
    return std::move(spans_);
  }

 private:
  void ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  // The string literal at i_; returns its span and moves past it.
  Span literal() {
    const std::size_t begin = i_++;
    while (i_ < s_.size() && s_[i_] != '"') i_ += s_[i_] == '\\' ? 2 : 1;
    ++i_;
    return {begin, i_};
  }

  std::string decoded(Span sp) const {
    return json::parse(s_.substr(sp.begin, sp.end - sp.begin)).as_string();
  }

  // Moves past the object or array at i_.
  void skip() {
    int depth = 0;
    bool in_string = false;
    for (; i_ < s_.size(); ++i_) {
      const char c = s_[i_];
      if (in_string) {
        if (c == '\\') ++i_;
        else if (c == '"') in_string = false;
      } else if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        ++i_;
        return;
      }
    }
  }

  // Whether the hover event object at i_ shows a text (its value or
  // contents is then a component); other actions show items or entities.
  bool shows_text() {
    const std::size_t start = i_;
    skip();
    bool yes = false;
    try {
      const json::Value v = json::parse(s_.substr(start, i_ - start));
      const json::Value* action = v.is_object() ? v.as_object().find("action") : nullptr;
      yes = action && action->is_string() && action->as_string() == "show_text";
    } catch (const json::ParseError&) {
    }
    i_ = start;
    return yes;
  }

  // A value at i_. In a component array, plain strings are texts; in a
  // hover event that shows a text, so is its value (or contents).
  void value(bool component_array, bool hover_text = false) {
    ws();
    if (i_ >= s_.size()) return;
    const char c = s_[i_];
    if (c == '{') {
      ++i_;
      while (true) {
        ws();
        if (i_ >= s_.size() || s_[i_] == '}') {
          ++i_;
          return;
        }
        if (s_[i_] == ',') {
          ++i_;
          continue;
        }
        const std::size_t name = i_;
        const std::string key = decoded(literal());
        ws();
        ++i_;  // :
        ws();
        if (key == "text" && i_ < s_.size() && s_[i_] == '"') {
          Span sp = literal();
          sp.name = name;
          spans_.push_back(sp);
        } else if ((key == "hoverEvent" || key == "hover_event") && i_ < s_.size() && s_[i_] == '{') {
          value(false, shows_text());
        } else {
          value(key == "extra" || key == "with" || (hover_text && (key == "value" || key == "contents")));
        }
      }
    }
    if (c == '[') {
      ++i_;
      while (true) {
        ws();
        if (i_ >= s_.size() || s_[i_] == ']') {
          ++i_;
          return;
        }
        if (s_[i_] == ',') {
          ++i_;
          continue;
        }
        if (component_array && s_[i_] == '"') spans_.push_back(literal());
        else value(component_array);
      }
    }
    if (c == '"') {
      const Span sp = literal();
      if (component_array) spans_.push_back(sp);
      return;
    }
    while (i_ < s_.size() && std::string_view(",]} \t\r\n").find(s_[i_]) == std::string_view::npos) ++i_;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::vector<Span> spans_;
};

// One sent text of a line: the region of the line it replaces, the text
// sent, and (for JSON strings) the white space kept around it.
struct Piece {
  std::size_t begin, end;
  std::string text;
  bool json = false;
  std::size_t name = std::string_view::npos;  // a "text" member's name
  std::string before, after;
  std::string original;  // a JSON string's whole decoded value
};

// The text without the white space around it, and that white space.
void split_space(std::string_view s, std::string& before, std::string& middle, std::string& after) {
  const std::string_view t = text::trim(s);
  const std::size_t lead = static_cast<std::size_t>(t.data() - s.data());
  before = std::string(s.substr(0, lead));
  middle = std::string(t);
  after = std::string(s.substr(lead + t.size()));
}

std::vector<Piece> pieces_of(std::string_view line) {
  std::vector<Piece> out;
  switch (classify(line)) {
    case LineKind::kBlank:
    case LineKind::kCommand:
      return out;
    case LineKind::kText: {
      const std::string_view t = text::trim(line);
      if (!has_text_to_translate(t)) return out;
      const std::size_t begin = static_cast<std::size_t>(t.data() - line.data());
      out.push_back({begin, begin + t.size(), std::string(t), false, std::string_view::npos, {}, {}, {}});
      return out;
    }
    case LineKind::kJson:
      break;
  }
  // The JSON without the white space around the line (which may hold
  // characters JSON does not count as white space).
  const std::string_view json_text = text::trim(line);
  const std::size_t offset = static_cast<std::size_t>(json_text.data() - line.data());
  for (Span sp : JsonTexts(json_text).run()) {
    sp.begin += offset;
    sp.end += offset;
    Piece p{sp.begin, sp.end, {}, true, sp.name == std::string_view::npos ? sp.name : sp.name + offset, {}, {}, {}};
    p.original = json::parse(line.substr(sp.begin, sp.end - sp.begin)).as_string();
    split_space(p.original, p.before, p.text, p.after);
    if (has_text_to_translate(p.text)) out.push_back(std::move(p));
  }
  return out;
}

}  // namespace

LineKind classify(std::string_view line) {
  const std::string_view t = text::trim(line);
  if (t.empty()) return LineKind::kBlank;
  // JSON text however it is spaced: "{ \"text\": ...}" as well as "{\"text\":...}".
  if (t.front() == '[' || t.front() == '{') {
    try {
      (void)json::parse(t);
      return LineKind::kJson;
    } catch (const json::ParseError&) {
      // "[Optional] Build a furnace" and the like: plain text.
    }
  }
  if (t.front() == '{' && reference_end(t, 0) == t.size()) return LineKind::kCommand;
  return LineKind::kText;
}

bool is_key_reference(std::string_view line) {
  const std::string_view t = text::trim(line);
  if (t.size() < 3 || t.front() != '{' || t.back() != '}') return false;
  const std::string_view key = t.substr(1, t.size() - 2);
  bool dot = false;
  for (const char c : key) {
    if (c == '.') dot = true;
    else if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
  }
  return dot && key.front() != '.' && key.back() != '.';
}

std::vector<std::string> texts_to_send(std::string_view line) {
  std::vector<std::string> out;
  for (Piece& p : pieces_of(line)) out.push_back(std::move(p.text));
  return out;
}

std::string put_back(std::string_view line, const std::vector<std::string>& translations) {
  const std::vector<Piece> pieces = pieces_of(line);
  if (pieces.size() != translations.size())
    throw std::invalid_argument(fmt::format("译文数目 {} 与待翻译文本数目 {} 不符", translations.size(), pieces.size()));
  std::string out;
  std::size_t at = 0;
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    const Piece& p = pieces[k];
    out.append(line.substr(at, p.begin - at));
    if (!p.json) {
      out += translations[k];
    } else if (const std::string value = p.before + translations[k] + p.after; value != p.original) {
      out += json::quoted(value, json::SurrogatePolicy::kEscape);
    } else {
      out.append(line.substr(p.begin, p.end - p.begin));  // unchanged: as written
    }
    at = p.end;
  }
  out.append(line.substr(at));
  return out;
}

std::vector<std::string> json_values(std::string_view line) {
  std::vector<std::string> out;
  for (Piece& p : pieces_of(line))
    if (p.json) out.push_back(std::move(p.original));
  return out;
}

std::string json_with_keys(std::string_view line, const std::vector<std::string>& keys) {
  const std::vector<Piece> pieces = pieces_of(line);
  if (pieces.size() != keys.size() || classify(line) != LineKind::kJson)
    throw std::invalid_argument(fmt::format("语言键数目 {} 与 JSON 文本数目 {} 不符", keys.size(), pieces.size()));
  std::string out;
  std::size_t at = 0;
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    const Piece& p = pieces[k];
    const std::string key = json::quoted(keys[k], json::SurrogatePolicy::kEscape);
    if (p.name != std::string_view::npos) {
      // {"text": "Hello", "color": "red"} -> {"translate": "<key>", "color": "red"}
      out.append(line.substr(at, p.name - at));
      out += "\"translate\":" + key;
    } else {
      // A plain string standing as a component.
      out.append(line.substr(at, p.begin - at));
      out += "{\"translate\":" + key + "}";
    }
    at = p.end;
  }
  out.append(line.substr(at));
  return out;
}

bool has_text_to_translate(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '\\' && i + 1 < s.size()) {
      i += 2;
      continue;
    }
    if (c == '&') {
      if (const std::string code = ampersand_code(s, i); !code.empty()) {
        i += code.size();
        continue;
      }
    }
    if (s.substr(i).starts_with(kSection)) {
      i += kSection.size();
      if (i < s.size()) text::decode_one(s, i);
      continue;
    }
    if (c == '{') {
      if (const std::size_t end = reference_end(s, i); end != std::string_view::npos) {
        i = end;
        continue;
      }
    }
    const char32_t cp = text::decode_one(s, i);
    if (text::is_word_character(cp)) return true;
  }
  return false;
}

std::optional<std::string> format_difference(std::string_view english, std::string_view translation) {
  const Codes en = codes_of(english), tr = codes_of(translation);
  CodeDifferences d;
  d.compare("& 格式代码", en.ampersand, tr.ampersand, false);
  d.compare("§ 格式代码", en.section, tr.section, true);
  d.compare("{...} 引用", en.references, tr.references, false);
  d.compare_count("\\n 数", en.escaped_breaks, tr.escaped_breaks);
  d.compare_count("换行数", en.real_breaks, tr.real_breaks);
  return d.text();
}

}  // namespace varnel::quest_text
