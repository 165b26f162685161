// How the scripts are read: a small JavaScript tokenizer (string and template
// literals decoded, comments and regular-expression literals skipped, no
// grammar beyond brackets), then a walk over the tokens that looks for the
// event calls and, inside their callbacks, for the calls on the callback's
// parameter. Brackets are matched once up front; an unclosed one runs to the
// end of the file, so a truncated script still yields what it holds.
//
// The keys and default names follow KubeJS's own code:
//  - KubeJS 6 and 7 (StartupEvents.registry): BuilderBase.getBuilderTranslationKey
//    is Util.makeDescriptionId(group, id), i.e. "<group>.<ns>.<path>" with "/"
//    in the path turned into "."; the group is the registry's path ("item",
//    "block", "fluid"), "effect" for mob effects. A block's item uses the
//    block's key. The default name is snakeCaseToTitleCase(path): the path
//    split at "_" (Java's split: trailing empty parts dropped), each word's
//    first letter upper-cased, except "a an the of on in and or but for"
//    after the first word.
//  - KubeJS of 1.16 and 1.18 (onEvent('<type>.registry')): the key is
//    "<group>.<ns>.<path>" with the path as written; the default name
//    title-cases every word the same way but keeps the exceptions lower case
//    even as the first word.
//  - Fluids: KubeJS 6 and 7 name the fluid "fluid.<ns>.<path>" and its bucket
//    item "item.<ns>.<path>_bucket" ("<name> Bucket" after displayName, else
//    the bucket id's default name); KubeJS 7 on NeoForge also shows the fluid
//    type "fluid_type.<ns>.<path>", which keeps the id's default name (the
//    fluid's displayName does not reach it). The older versions name the
//    bucket "<name> Bucket" always.
//  - Enchantments ("enchantment.<ns>.<path>") exist as a registry type in
//    KubeJS 6 and 1.18 only. Other registry types (potions, paintings,
//    creative tabs, ...) are skipped: their names are not plain keys or not
//    on screen.
#include "core/content/kubejs_names/kubejs_names.h"

#include <algorithm>
#include <array>
#include <optional>
#include <system_error>
#include <unordered_map>

#include "core/writing/instance.h"
#include "utils/file_utils.h"
#include "utils/logger_setup.h"
#include "utils/text.h"

namespace fs = std::filesystem;

namespace varnel::kubejs_names {

namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// ---------------------------------------------------------------- tokens ----

enum class Tok { kIdent, kString, kTemplate, kNumber, kPunct, kRegex };

struct Token {
  Tok kind = Tok::kPunct;
  std::string text;     // identifier, number or punctuator; a literal's decoded value
  std::string suffix;   // a template with substitutions: its text after the last one
  bool dynamic = false;  // a template with substitutions (text: its text before the first)
  int line = 1;
};

bool is_ident_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         c >= 0x80;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Nesting of templates inside template substitutions beyond this is read as
// plain text (no recursion without bound on hostile input).
constexpr int kMaxTemplateDepth = 32;

class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s) {}

  std::vector<Token> run() {
    std::vector<Token> out;
    while (true) {
      skip_space_and_comments();
      if (i_ >= s_.size()) break;
      const int line = line_;
      const unsigned char c = static_cast<unsigned char>(s_[i_]);
      Token t;
      t.line = line;
      if (c == '\'' || c == '"') {
        ++i_;
        t.kind = Tok::kString;
        t.text = read_quoted(static_cast<char>(c));
      } else if (c == '`') {
        ++i_;
        t.kind = Tok::kTemplate;
        read_template(t, 0);
      } else if (c >= '0' && c <= '9') {
        t.kind = Tok::kNumber;
        const std::size_t start = i_;
        while (i_ < s_.size() && (is_ident_char(static_cast<unsigned char>(s_[i_])) || s_[i_] == '.')) ++i_;
        t.text = std::string(s_.substr(start, i_ - start));
      } else if (is_ident_char(c)) {
        t.kind = Tok::kIdent;
        const std::size_t start = i_;
        while (i_ < s_.size() && is_ident_char(static_cast<unsigned char>(s_[i_]))) ++i_;
        t.text = std::string(s_.substr(start, i_ - start));
      } else if (c == '/' && regex_allowed(out) && read_regex()) {
        t.kind = Tok::kRegex;
      } else {
        t.kind = Tok::kPunct;
        if (s_.compare(i_, 2, "=>") == 0) {
          t.text = "=>";
          i_ += 2;
        } else {
          t.text = std::string(1, static_cast<char>(c));
          ++i_;
        }
      }
      out.push_back(std::move(t));
    }
    return out;
  }

 private:
  void skip_space_and_comments() {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '\n') {
        ++line_;
        ++i_;
      } else if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
        ++i_;
      } else if (s_.compare(i_, 2, "//") == 0) {
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
      } else if (s_.compare(i_, 2, "/*") == 0) {
        i_ += 2;
        while (i_ < s_.size() && s_.compare(i_, 2, "*/") != 0) {
          if (s_[i_] == '\n') ++line_;
          ++i_;
        }
        i_ = std::min(s_.size(), i_ + 2);
      } else if (static_cast<unsigned char>(c) == 0xEF && s_.compare(i_, 3, "\xEF\xBB\xBF") == 0) {
        i_ += 3;  // a byte-order mark
      } else {
        return;
      }
    }
  }

  // A "/" starts a regular expression where a value is expected: at the
  // start, after punctuation other than a closing bracket, after a keyword
  // that takes an operand.
  static bool regex_allowed(const std::vector<Token>& out) {
    if (out.empty()) return true;
    const Token& p = out.back();
    if (p.kind == Tok::kPunct) return p.text != ")" && p.text != "]" && p.text != "}";
    if (p.kind != Tok::kIdent) return false;
    static constexpr std::array<std::string_view, 14> kKeywords = {
        "return", "typeof", "instanceof", "in", "of", "new", "delete", "void", "throw", "case", "do", "else",
        "yield", "await"};
    return std::find(kKeywords.begin(), kKeywords.end(), p.text) != kKeywords.end();
  }

  // Consumes a regular-expression literal with its flags; false (nothing
  // consumed) when the line ends first, then the "/" is punctuation.
  bool read_regex() {
    std::size_t j = i_ + 1;
    bool in_class = false;
    while (j < s_.size()) {
      const char c = s_[j];
      if (c == '\n') return false;
      if (c == '\\') {
        j += 2;
        continue;
      }
      if (c == '[') in_class = true;
      else if (c == ']') in_class = false;
      else if (c == '/' && !in_class) break;
      ++j;
    }
    if (j >= s_.size()) return false;
    ++j;
    while (j < s_.size() && is_ident_char(static_cast<unsigned char>(s_[j]))) ++j;
    i_ = j;
    return true;
  }

  // One escape sequence after the backslash, appended decoded.
  void read_escape(std::string& out) {
    if (i_ >= s_.size()) return;
    const char c = s_[i_++];
    switch (c) {
      case 'n': out += '\n'; return;
      case 'r': out += '\r'; return;
      case 't': out += '\t'; return;
      case 'b': out += '\b'; return;
      case 'f': out += '\f'; return;
      case 'v': out += '\v'; return;
      case '0': out += '\0'; return;
      case '\r':  // a line continuation (a lone CR ends no line elsewhere either)
        if (i_ < s_.size() && s_[i_] == '\n') {
          ++i_;
          ++line_;
        }
        return;
      case '\n': ++line_; return;
      case 'x': {
        if (i_ + 1 < s_.size() && hex_value(s_[i_]) >= 0 && hex_value(s_[i_ + 1]) >= 0) {
          text::append_utf8(out, static_cast<char32_t>(hex_value(s_[i_]) * 16 + hex_value(s_[i_ + 1])));
          i_ += 2;
        } else {
          out += 'x';
        }
        return;
      }
      case 'u': {
        std::optional<char32_t> cp = read_unicode_escape();
        if (!cp) {
          out += 'u';
          return;
        }
        // A surrogate pair written as two escapes.
        if (*cp >= 0xD800 && *cp <= 0xDBFF && s_.compare(i_, 2, "\\u") == 0) {
          const std::size_t back = i_;
          i_ += 2;
          const std::optional<char32_t> low = read_unicode_escape();
          if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
            cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
          } else {
            i_ = back;
          }
        }
        if ((*cp >= 0xD800 && *cp <= 0xDFFF) || *cp > 0x10FFFF) cp = 0xFFFD;
        text::append_utf8(out, *cp);
        return;
      }
      default: out += c; return;
    }
  }

  // After "\u": XXXX or {X...}; nothing (nothing consumed) when malformed.
  std::optional<char32_t> read_unicode_escape() {
    if (i_ < s_.size() && s_[i_] == '{') {
      std::size_t j = i_ + 1;
      char32_t v = 0;
      while (j < s_.size() && hex_value(s_[j]) >= 0 && j - i_ <= 8) v = v * 16 + static_cast<char32_t>(hex_value(s_[j++]));
      if (j == i_ + 1 || j >= s_.size() || s_[j] != '}') return std::nullopt;
      i_ = j + 1;
      return v;
    }
    if (i_ + 4 > s_.size()) return std::nullopt;
    char32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const int h = hex_value(s_[i_ + k]);
      if (h < 0) return std::nullopt;
      v = v * 16 + static_cast<char32_t>(h);
    }
    i_ += 4;
    return v;
  }

  // After the opening quote: up to the closing one, or the end of the line
  // for an unclosed literal (a script error; the rest of the file still reads).
  std::string read_quoted(char quote) {
    std::string out;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == quote) {
        ++i_;
        break;
      }
      if (c == '\n') break;
      ++i_;
      if (c == '\\') read_escape(out);
      else out += c;
    }
    return out;
  }

  // After the opening backtick. The token keeps the text before the first
  // substitution and after the last one; substitutions are skipped (with
  // the strings, templates and brackets inside them).
  void read_template(Token& t, int depth) {
    std::string piece;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '`') {
        ++i_;
        break;
      }
      if (c == '$' && i_ + 1 < s_.size() && s_[i_ + 1] == '{' && depth < kMaxTemplateDepth) {
        i_ += 2;
        if (!t.dynamic) t.text = piece;
        t.dynamic = true;
        piece.clear();
        skip_substitution(depth);
        continue;
      }
      ++i_;
      if (c == '\n') ++line_;
      if (c == '\\') read_escape(piece);
      else piece += c;
    }
    if (t.dynamic) t.suffix = std::move(piece);
    else t.text = std::move(piece);
  }

  // After "${": up to its closing "}".
  void skip_substitution(int depth) {
    int braces = 0;
    while (i_ < s_.size()) {
      skip_space_and_comments();
      if (i_ >= s_.size()) return;
      const char c = s_[i_++];
      if (c == '\'' || c == '"') {
        read_quoted(c);
      } else if (c == '`') {
        Token inner;
        read_template(inner, depth + 1);
      } else if (c == '{') {
        ++braces;
      } else if (c == '}') {
        if (braces == 0) return;
        --braces;
      }
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
  int line_ = 1;
};

// ------------------------------------------------------------ token walk ----

// A literal string expression, or the literal text around an unknown part.
struct StringExpr {
  bool known = false;
  std::string value;   // known: the whole text
  std::string prefix;  // unknown: the literal text before the first unknown part
  std::string suffix;  // and after the last one
};

struct Cursor {
  const std::vector<Token>& toks;
  std::vector<std::size_t> close;  // for each opening bracket, its closing one (toks.size(): none)

  explicit Cursor(const std::vector<Token>& t) : toks(t), close(t.size(), kNone) {
    std::vector<std::size_t> open;
    std::size_t open_of_kind[3] = {0, 0, 0};  // (, [ and { on the stack
    auto kind_of = [](char c) { return c == '(' || c == ')' ? 0 : c == '[' || c == ']' ? 1 : 2; };
    auto opener_of = [](const std::string& s) -> char {
      return s == ")" ? '(' : s == "]" ? '[' : s == "}" ? '{' : 0;
    };
    for (std::size_t i = 0; i < toks.size(); ++i) {
      if (toks[i].kind != Tok::kPunct) continue;
      const std::string& p = toks[i].text;
      if (p == "(" || p == "[" || p == "{") {
        open.push_back(i);
        ++open_of_kind[kind_of(p[0])];
      } else if (const char o = opener_of(p)) {
        // A closer without its opener on the stack is stray; one that skips
        // unclosed openers closes them here (each opener is passed over once).
        if (open_of_kind[kind_of(o)] == 0) continue;
        while (true) {
          const std::size_t k = open.back();
          open.pop_back();
          --open_of_kind[kind_of(toks[k].text[0])];
          close[k] = i;
          if (toks[k].text[0] == o) break;
        }
      }
    }
    for (std::size_t k : open) close[k] = toks.size();
  }

  std::size_t size() const { return toks.size(); }
  bool punct(std::size_t i, std::string_view p) const {
    return i < toks.size() && toks[i].kind == Tok::kPunct && toks[i].text == p;
  }
  bool ident(std::size_t i, std::string_view name) const {
    return i < toks.size() && toks[i].kind == Tok::kIdent && toks[i].text == name;
  }
  bool any_ident(std::size_t i) const { return i < toks.size() && toks[i].kind == Tok::kIdent; }
  // The closing bracket of the opener at i (size() when unclosed).
  std::size_t closing(std::size_t i) const { return close[i] == kNone ? toks.size() : close[i]; }
  int line(std::size_t i) const { return toks.empty() ? 1 : toks[std::min(i, toks.size() - 1)].line; }
  // A static string or template literal at i.
  const std::string* literal(std::size_t i) const {
    if (i >= toks.size()) return nullptr;
    const Token& t = toks[i];
    if (t.kind == Tok::kString || (t.kind == Tok::kTemplate && !t.dynamic)) return &t.text;
    return nullptr;
  }

  // The arguments of the call whose "(" is at `open`, split at top-level commas.
  std::vector<std::pair<std::size_t, std::size_t>> arguments(std::size_t open) const {
    std::vector<std::pair<std::size_t, std::size_t>> args;
    const std::size_t end = closing(open);
    std::size_t start = open + 1;
    for (std::size_t j = open + 1; j < end;) {
      if (toks[j].kind == Tok::kPunct && (toks[j].text == "(" || toks[j].text == "[" || toks[j].text == "{")) {
        j = closing(j) + 1;
        continue;
      }
      if (punct(j, ",")) {
        args.emplace_back(start, j);
        start = j + 1;
      }
      ++j;
    }
    if (start < std::min(end, toks.size())) args.emplace_back(start, std::min(end, toks.size()));
    return args;
  }

  // Tokens [a, b) as a string expression: literals (strings, templates,
  // whole decimal numbers) joined by "+", anything else an unknown part.
  StringExpr string_expr(std::size_t a, std::size_t b) const {
    StringExpr r;
    bool unknown_seen = false;
    std::string before, after;  // literal text before the first unknown part; since the last
    auto add_literal = [&](const std::string& s) { (unknown_seen ? after : before) += s; };
    auto add_unknown = [&] {
      unknown_seen = true;
      after.clear();
    };
    std::size_t j = a;
    while (j < b) {
      // One operand: up to the next top-level "+".
      std::size_t end = j;
      while (end < b && !punct(end, "+")) {
        if (toks[end].kind == Tok::kPunct && (toks[end].text == "(" || toks[end].text == "[" || toks[end].text == "{"))
          end = closing(end) + 1;
        else
          ++end;
      }
      end = std::min(end, b);
      const Token& t = toks[j];
      if (end == j + 1 && literal(j)) {
        add_literal(t.text);
      } else if (end == j + 1 && t.kind == Tok::kTemplate) {
        add_literal(t.text);
        add_unknown();
        add_literal(t.suffix);
      } else if (end == j + 1 && t.kind == Tok::kNumber &&
                 std::all_of(t.text.begin(), t.text.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
                 (t.text.size() == 1 || t.text[0] != '0')) {
        add_literal(t.text);
      } else {
        add_unknown();
      }
      j = end + 1;
    }
    if (a >= b) add_unknown();  // no expression at all
    r.known = !unknown_seen;
    if (r.known) r.value = std::move(before);
    else {
      r.prefix = std::move(before);
      r.suffix = std::move(after);
    }
    return r;
  }

  // A name as displayName takes it: a string expression, or a text made
  // from one (Text.of('X'), Text.gold('X'), Component.literal('X'), with
  // formatting calls after it); nothing when it is not literal.
  std::optional<std::string> text_expr(std::size_t a, std::size_t b, int depth = 0) const {
    if (depth < 8 && a + 3 < b && (ident(a, "Text") || ident(a, "Component")) && punct(a + 1, ".") && any_ident(a + 2) &&
        punct(a + 3, "(")) {
      static constexpr std::array<std::string_view, 7> kNotLiteral = {
          "translate", "translatable", "keybind", "score", "selector", "nbt", "join"};
      if (std::find(kNotLiteral.begin(), kNotLiteral.end(), toks[a + 2].text) != kNotLiteral.end())
        return std::nullopt;
      const auto args = arguments(a + 3);
      if (args.size() != 1) return std::nullopt;
      std::optional<std::string> inner = text_expr(args[0].first, args[0].second, depth + 1);
      if (!inner) return std::nullopt;
      // Formatting calls change how it looks, not its words; append adds words.
      std::size_t j = closing(a + 3) + 1;
      while (j + 2 < b && punct(j, ".") && any_ident(j + 1) && punct(j + 2, "(")) {
        if (toks[j + 1].text == "append") {
          const auto more = arguments(j + 2);
          if (more.size() != 1) return std::nullopt;
          const std::optional<std::string> tail = text_expr(more[0].first, more[0].second, depth + 1);
          if (!tail) return std::nullopt;
          *inner += *tail;
        }
        j = closing(j + 2) + 1;
      }
      if (j != b) return std::nullopt;
      return inner;
    }
    StringExpr e = string_expr(a, b);
    if (!e.known) return std::nullopt;
    return std::move(e.value);
  }
};

// ------------------------------------------------------------ keys, names ----

// Java's String.split("_") with KubeJS's toTitleCase on each word.
std::string title_case_words(std::string_view path, bool legacy) {
  static constexpr std::array<std::string_view, 10> kLowerCase = {"a",  "an", "the", "of",  "on",
                                                                  "in", "and", "or",  "but", "for"};
  std::vector<std::string_view> words;
  if (path.find('_') == std::string_view::npos) {
    words.push_back(path);
  } else {
    std::size_t start = 0;
    while (true) {
      const std::size_t cut = path.find('_', start);
      words.push_back(path.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start));
      if (cut == std::string_view::npos) break;
      start = cut + 1;
    }
    while (!words.empty() && words.back().empty()) words.pop_back();
  }
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ' ';
    const std::string_view w = words[i];
    const bool keep_lower = (legacy || i > 0) && std::find(kLowerCase.begin(), kLowerCase.end(), w) != kLowerCase.end();
    std::string word(w);
    if (!keep_lower && !word.empty() && word[0] >= 'a' && word[0] <= 'z') word[0] = static_cast<char>(word[0] - 'a' + 'A');
    out += word;
  }
  return out;
}

bool valid_id_part(std::string_view s, bool path) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-' || (path && c == '/');
  });
}

struct Id {
  std::string ns;
  std::string path;
};

// "<ns>:<path>" or "<path>" (namespace `fallback`); nothing when not a valid id.
std::optional<Id> parse_id(std::string_view s, std::string_view fallback) {
  Id id;
  const std::size_t colon = s.find(':');
  id.ns = colon == std::string_view::npos ? std::string(fallback) : std::string(s.substr(0, colon));
  id.path = std::string(colon == std::string_view::npos ? s : s.substr(colon + 1));
  if (!valid_id_part(id.ns, false) || !valid_id_part(id.path, true)) return std::nullopt;
  return id;
}

std::string dotted(std::string path) {
  std::replace(path.begin(), path.end(), '/', '.');
  return path;
}

// The registry types whose objects have a name on screen.
struct RegistryType {
  std::string_view group;  // the key's first part
  bool fluid = false;
  const std::set<std::string>* assets = nullptr;  // ids to expand dynamic ids against
};

std::optional<RegistryType> registry_type(std::string_view type, const AssetIds& assets,
                                          const std::set<std::string>& fluid_assets) {
  if (type.starts_with("minecraft:")) type.remove_prefix(10);
  if (type == "item") return RegistryType{"item", false, &assets.items};
  if (type == "block") return RegistryType{"block", false, &assets.blocks};
  if (type == "fluid") return RegistryType{"fluid", true, &fluid_assets};
  if (type == "mob_effect") return RegistryType{"effect", false, nullptr};
  if (type == "enchantment") return RegistryType{"enchantment", false, nullptr};
  return std::nullopt;
}

// Fluids' ids from the pack's files: block textures <path>_still.png (as
// KubeJS names a fluid's texture) and item models <path>_bucket.json.
std::set<std::string> fluid_asset_ids(const AssetIds& assets) {
  std::set<std::string> out;
  for (const std::string& id : assets.blocks)
    if (id.ends_with("_still")) out.insert(id.substr(0, id.size() - 6));
  for (const std::string& id : assets.items)
    if (id.ends_with("_bucket")) out.insert(id.substr(0, id.size() - 7));
  return out;
}

class Scanner {
 public:
  Scanner(std::string_view file, const Cursor& c, const AssetIds& assets, StartupNames& out)
      : file_(file), c_(c), assets_(assets), fluid_assets_(fluid_asset_ids(assets)), out_(out) {
    for (std::size_t f = 0; f + 2 < c_.size(); ++f)
      if (c_.ident(f, "function") && c_.any_ident(f + 1) && c_.punct(f + 2, "("))
        functions_.emplace(c_.toks[f + 1].text, f + 2);
  }

  // Each event call is read once; one inside another's callback is part of
  // that callback (so nothing is scanned twice, whatever the nesting).
  void run() {
    for (std::size_t i = 0; i < c_.size(); ++i) {
      std::size_t open = kNone;
      if (c_.ident(i, "StartupEvents") && c_.punct(i + 1, ".") && c_.ident(i + 2, "registry") && c_.punct(i + 3, "(")) {
        event(open = i + 3, Event::kRegistry, false);
      } else if (c_.ident(i, "ClientEvents") && c_.punct(i + 1, ".") && c_.ident(i + 2, "lang") && c_.punct(i + 3, "(")) {
        event(open = i + 3, Event::kLang, false);
      } else if (c_.ident(i, "onEvent") && c_.punct(i + 1, "(")) {
        event(open = i + 1, Event::kLegacy, true);
      }
      if (open != kNone) i = c_.closing(open);
    }
  }

 private:
  enum class Event { kRegistry, kLang, kLegacy };

  void unresolved(std::size_t at, std::string what) {
    out_.unresolved.push_back(UnresolvedCreate{std::string(file_), c_.line(at), std::move(what)});
  }

  void name(const Id& id, std::string key, std::string english, std::size_t at, Origin origin) {
    out_.names.push_back(ScriptName{id.ns, std::move(key), std::move(english), std::string(file_), c_.line(at), origin});
  }

  // The event call whose "(" is at `open`.
  void event(std::size_t open, Event kind, bool legacy) {
    const auto args = c_.arguments(open);
    if (args.size() < 2 || args[0].second != args[0].first + 1) return;
    const std::string* type = c_.literal(args[0].first);
    if (!type) return;
    std::optional<RegistryType> registry;
    bool lang = false;
    Origin lang_origin = Origin::kLangEvent;
    if (kind == Event::kRegistry) {
      registry = registry_type(*type, assets_, fluid_assets_);
    } else if (kind == Event::kLang) {
      // The English the names are shown in, and the pack author's own
      // Chinese, which is taken as their zh_cn.json would be.
      lang = *type == "en_us" || *type == "zh_cn";
      if (*type == "zh_cn") lang_origin = Origin::kChineseLangEvent;
    } else if (type->ends_with(".registry")) {
      registry = registry_type(std::string_view(*type).substr(0, type->size() - 9), assets_, fluid_assets_);
    } else {
      lang = *type == "client.generate_assets";
    }
    if (!registry && !lang) return;

    std::string param;
    std::size_t body = kNone, end = kNone;
    if (!callback(args[1].first, args[1].second, param, body, end)) {
      unresolved(args[1].first, "事件回调不是写在这里的函数，其中创建的名称无法读取");
      if (registry) ++out_.objects_found;
      return;
    }
    for (std::size_t j = body; j < end; ++j) {
      if (!(c_.ident(j, param) && c_.punct(j + 1, ".") && c_.any_ident(j + 2) && c_.punct(j + 3, "("))) continue;
      // Not a call on some other object's member of the same name.
      if (j > 0 && c_.punct(j - 1, ".")) continue;
      const std::string& method = c_.toks[j + 2].text;
      if (registry && method == "create") create(j + 3, *registry, legacy, end);
      else if (lang && kind == Event::kLang) lang_call(j + 3, method, lang_origin);
      else if (lang && method == "addLang") legacy_lang_call(j + 3);
    }
  }

  // A callback at [a, b): "p => ...", "(p, ...) => ...", "function (p) {...}",
  // or the name of a function declared in this file. Sets its first
  // parameter and the token range of its body.
  bool callback(std::size_t a, std::size_t b, std::string& param, std::size_t& body, std::size_t& end) const {
    std::size_t after_params = kNone;
    if (c_.ident(a, "async")) ++a;
    if (c_.any_ident(a) && c_.punct(a + 1, "=>")) {
      param = c_.toks[a].text;
      after_params = a + 1;
    } else if (c_.punct(a, "(") && c_.any_ident(a + 1)) {
      param = c_.toks[a + 1].text;
      after_params = c_.closing(a) + 1;
      if (!c_.punct(after_params, "=>")) return false;
    } else if (c_.ident(a, "function")) {
      std::size_t p = a + 1;
      if (c_.any_ident(p)) ++p;
      if (!c_.punct(p, "(") || !c_.any_ident(p + 1)) return false;
      param = c_.toks[p + 1].text;
      after_params = c_.closing(p) + 1;
      if (!c_.punct(after_params, "{")) return false;
      --after_params;  // the body starts at "{"
    } else if (b == a + 1 && c_.any_ident(a)) {
      // A named function: its declaration in this file.
      const auto f = functions_.find(c_.toks[a].text);
      if (f == functions_.end() || !c_.any_ident(f->second + 1)) return false;
      param = c_.toks[f->second + 1].text;
      const std::size_t brace = c_.closing(f->second) + 1;
      if (!c_.punct(brace, "{")) return false;
      body = brace + 1;
      end = c_.closing(brace);
      return true;
    } else {
      return false;
    }
    const std::size_t first = after_params + 1;
    if (c_.punct(first, "{")) {
      body = first + 1;
      end = c_.closing(first);
    } else {
      body = first;
      end = b;
    }
    return true;
  }

  // create(...) with its "(" at `open`, and the builder calls chained on it.
  // What a builder's calls say about its name: a later call replaces an
  // earlier one, as on the builder itself.
  struct BuilderCalls {
    std::optional<std::pair<std::size_t, std::size_t>> display;
    bool formatted = false, no_bucket = false;
    std::optional<std::pair<std::size_t, std::size_t>> translation_key;
  };

  // The chain of calls ".m(...).n(...)" starting at token j.
  void read_chain(std::size_t j, BuilderCalls& calls) const {
    while (c_.punct(j, ".") && c_.any_ident(j + 1) && c_.punct(j + 2, "(")) {
      const std::string& m = c_.toks[j + 1].text;
      const auto margs = c_.arguments(j + 2);
      if (m == "displayName" && margs.size() == 1) calls.display = margs[0];
      else if (m == "formattedDisplayName") {
        calls.formatted = true;
        if (margs.size() == 1) calls.display = margs[0];
      } else if (m == "translationKey" && margs.size() == 1) calls.translation_key = margs[0];
      else if (m == "noBucket") calls.no_bucket = true;
      j = c_.closing(j + 2) + 1;
    }
  }

  // The create(...) call whose "(" is at `open`, inside a callback body
  // ending at `body_end`.
  void create(std::size_t open, const RegistryType& type, bool legacy, std::size_t body_end) {
    const auto args = c_.arguments(open);
    BuilderCalls calls;
    read_chain(c_.closing(open) + 1, calls);
    // A builder held in a variable ("const gear = e.create('gear')") gets
    // its name in later statements ("gear.displayName('Gear')"), up to the
    // variable's next assignment. (open - 3 is the event parameter.)
    if (open >= 5 && c_.punct(open - 4, "=") && c_.any_ident(open - 5) && !(open >= 6 && c_.punct(open - 6, "."))) {
      const std::string& var = c_.toks[open - 5].text;
      for (std::size_t k = c_.closing(open) + 1; k < body_end; ++k) {
        if (!c_.ident(k, var) || c_.punct(k - 1, ".")) continue;
        if (c_.punct(k + 1, "=") && !c_.punct(k + 2, "=")) break;  // assigned anew
        read_chain(k + 1, calls);
      }
    }
    const auto& display = calls.display;
    const bool formatted = calls.formatted, no_bucket = calls.no_bucket;
    const auto& translation_key = calls.translation_key;

    if (args.empty()) {
      unresolved(open, "create() 没有给出 id");
      ++out_.objects_found;
      return;
    }
    const StringExpr id_expr = c_.string_expr(args[0].first, args[0].second);
    std::vector<Id> ids;
    if (id_expr.known) {
      if (std::optional<Id> id = parse_id(id_expr.value, "kubejs")) ids.push_back(std::move(*id));
      else {
        unresolved(open, "create('" + id_expr.value + "') 的 id 不合法");
        ++out_.objects_found;
        return;
      }
    } else {
      ids = expand(id_expr, type);
      if (ids.empty()) {
        unresolved(open, "create() 的 id 在运行时拼出（" + pattern_text(id_expr) + "），资源文件中没有与之相符的名称");
        ++out_.objects_found;
        return;
      }
    }
    out_.objects_found += ids.size();

    if (formatted) {
      unresolved(open, "formattedDisplayName 的名称不经语言文件显示，无法翻译");
      return;
    }
    std::optional<std::string> english;
    if (display) {
      english = c_.text_expr(display->first, display->second);
      if (!english) {
        unresolved(display->first, "displayName 的名称不是字面文本，无法读取");
        return;
      }
    }
    std::optional<std::string> custom_key;
    if (translation_key) {
      StringExpr k = c_.string_expr(translation_key->first, translation_key->second);
      if (!k.known || k.value.empty()) {
        unresolved(translation_key->first, "translationKey 不是字面文本，无法确定语言键");
        return;
      }
      custom_key = std::move(k.value);
    }
    for (const Id& id : ids) {
      const std::string path = legacy ? id.path : dotted(id.path);
      const std::string name = english ? *english : default_name(id.path, legacy);
      name_for(id, custom_key ? *custom_key : std::string(type.group) + "." + id.ns + "." + path, name, open);
      if (!type.fluid) continue;
      if (!legacy) name_for(id, "fluid_type." + id.ns + "." + path, default_name(id.path, false), open);
      if (!no_bucket) {
        const std::string bucket = english || legacy ? name + " Bucket" : default_name(id.path + "_bucket", false);
        name_for(id, "item." + id.ns + "." + path + "_bucket", bucket, open);
      }
    }
  }

  void name_for(const Id& id, std::string key, std::string english, std::size_t at) {
    if (english.empty()) return;  // KubeJS refuses an empty text
    name(id, std::move(key), std::move(english), at, Origin::kRegistry);
  }

  static std::string pattern_text(const StringExpr& e) { return "'" + e.prefix + "…" + e.suffix + "'"; }

  // The pack's asset ids that a dynamic id may stand for: the literal text
  // around the unknown part must be there, and the unknown part must not be
  // empty. The namespace is the literal prefix's, else "kubejs".
  std::vector<Id> expand(const StringExpr& e, const RegistryType& type) const {
    std::vector<Id> out;
    if (!type.assets || (e.prefix.empty() && e.suffix.empty())) return out;
    if (e.suffix.find(':') != std::string::npos) return out;
    std::string full_prefix = e.prefix;
    if (full_prefix.find(':') == std::string::npos) full_prefix = "kubejs:" + full_prefix;
    for (auto it = type.assets->lower_bound(full_prefix); it != type.assets->end() && it->starts_with(full_prefix); ++it) {
      if (it->size() <= full_prefix.size() + e.suffix.size() || !it->ends_with(e.suffix)) continue;
      if (std::optional<Id> id = parse_id(*it, "kubejs")) out.push_back(std::move(*id));
    }
    return out;
  }

  // A ClientEvents.lang call on the event with its "(" at `open`; `origin`:
  // which language the event adds to.
  void lang_call(std::size_t open, const std::string& method, Origin origin) {
    const auto args = c_.arguments(open);
    auto lit = [&](std::size_t k) -> std::optional<std::string> {
      if (k >= args.size()) return std::nullopt;
      StringExpr e = c_.string_expr(args[k].first, args[k].second);
      if (!e.known) return std::nullopt;
      return std::move(e.value);
    };
    auto entry = [&](const std::string& ns, std::optional<std::string> key, std::optional<std::string> text,
                     std::size_t at) {
      if (!key || !text) {
        unresolved(at, "ClientEvents.lang 的键或文本不是字面文本，无法读取");
        return;
      }
      if (ns.empty() || key->empty() || text->empty()) return;  // KubeJS refuses these
      name(Id{ns, {}}, std::move(*key), std::move(*text), at, origin);
    };
    if (method == "add") {
      if (args.size() == 2) entry("minecraft", lit(0), lit(1), open);
      else if (args.size() == 3) {
        const std::optional<std::string> ns = lit(0);
        if (!ns) unresolved(open, "ClientEvents.lang 的命名空间不是字面文本，无法读取");
        else entry(*ns, lit(1), lit(2), open);
      }
    } else if (method == "addAll") {
      if (args.empty() || args.size() > 2) return;
      std::string ns = "minecraft";
      if (args.size() == 2) {
        const std::optional<std::string> given = lit(0);
        if (!given) {
          unresolved(open, "ClientEvents.lang 的命名空间不是字面文本，无法读取");
          return;
        }
        ns = *given;
      }
      const auto [a, b] = args.back();
      if (!c_.punct(a, "{") || c_.closing(a) + 1 != b) {
        unresolved(open, "addAll 的条目不是写在这里的对象，无法读取");
        return;
      }
      object_entries(a, [&](std::optional<std::string> key, std::optional<std::string> text, std::size_t at) {
        entry(ns, std::move(key), std::move(text), at);
      });
    } else if (method == "renameEntity" || method == "renameBiome" || method == "renameBlock") {
      if (args.size() != 2) return;
      const std::optional<std::string> id_text = lit(0);
      const std::optional<Id> id = id_text ? parse_id(*id_text, "minecraft") : std::nullopt;
      if (!id) {
        unresolved(open, "ClientEvents.lang 的 " + method + " 的 id 不是字面文本，无法读取");
        return;
      }
      const std::string group = method == "renameEntity" ? "entity" : method == "renameBiome" ? "biome" : "block";
      entry(id->ns, group + "." + id->ns + "." + dotted(id->path), lit(1), open);
    } else if (method == "renameItem") {
      // An item's key is "item." or, for a block's item, "block.": which,
      // the script does not say.
      unresolved(open, "renameItem 的语言键取决于物品本身，无法确定");
    }
  }

  // onEvent('client.generate_assets', e => e.addLang('<key>', 'X')) of 1.18.
  void legacy_lang_call(std::size_t open) {
    const auto args = c_.arguments(open);
    if (args.size() != 2) return;
    const StringExpr key = c_.string_expr(args[0].first, args[0].second);
    const StringExpr text = c_.string_expr(args[1].first, args[1].second);
    if (!key.known || !text.known) {
      unresolved(open, "addLang 的键或文本不是字面文本，无法读取");
      return;
    }
    if (key.value.empty() || text.value.empty()) return;
    name(Id{"kubejs", {}}, key.value, text.value, open, Origin::kLangEvent);
  }

  // The members of the object literal whose "{" is at `open`: `'key': value`
  // or `key: value`, in order; a spread or a computed key is unresolved.
  template <class F>
  void object_entries(std::size_t open, F&& each) {
    const std::size_t end = c_.closing(open);
    std::size_t j = open + 1;
    while (j < end) {
      std::size_t stop = j;
      while (stop < end && !c_.punct(stop, ",")) {
        const Token& t = c_.toks[stop];
        stop = (t.kind == Tok::kPunct && (t.text == "(" || t.text == "[" || t.text == "{")) ? c_.closing(stop) + 1
                                                                                          : stop + 1;
      }
      stop = std::min(stop, end);
      if (stop > j) {
        std::optional<std::string> key;
        if (const std::string* k = c_.literal(j)) key = *k;
        else if (c_.any_ident(j)) key = c_.toks[j].text;
        if (key && c_.punct(j + 1, ":")) {
          std::optional<std::string> text;
          if (const std::optional<std::string> v = c_.text_expr(j + 2, stop)) text = *v;
          each(std::move(key), std::move(text), j);
        } else {
          each(std::nullopt, std::nullopt, j);
        }
      }
      j = stop + 1;
    }
  }

  std::string_view file_;
  const Cursor& c_;
  const AssetIds& assets_;
  std::set<std::string> fluid_assets_;
  StartupNames& out_;
  std::unordered_map<std::string, std::size_t> functions_;  // name -> the "(" of its first declaration
};

constexpr std::uintmax_t kMaxScriptBytes = 16u << 20;

}  // namespace

std::string default_name(std::string_view path, bool legacy) { return title_case_words(path, legacy); }

void scan_script(std::string_view file_label, std::string_view source, const AssetIds& asset_ids, StartupNames& out) {
  const std::vector<Token> tokens = Lexer(source).run();
  const Cursor cursor(tokens);
  Scanner(file_label, cursor, asset_ids, out).run();
}

AssetIds read_asset_ids(const fs::path& instance_dir) {
  AssetIds ids;
  const fs::path assets = instance_dir / "kubejs" / "assets";
  std::error_code ec;
  if (!fs::is_directory(assets, ec)) return ids;
  for (fs::directory_iterator it(assets, fs::directory_options::skip_permission_denied, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code ec2;
    if (!it->is_directory(ec2)) continue;
    const std::string ns = path_text(it->path().filename());
    for (const auto& [folder, extension] : {std::pair{"textures", ".png"}, std::pair{"models", ".json"}}) {
      for (const char* kind : {"item", "block"}) {
        std::set<std::string>& into = std::string_view(kind) == "item" ? ids.items : ids.blocks;
        for (const std::string& rel : files_below(it->path() / folder / kind, true, {extension})) {
          const std::size_t dot = rel.rfind('.');
          into.insert(ns + ":" + rel.substr(0, dot));
        }
      }
    }
  }
  return ids;
}

StartupNames read_startup_names(const fs::path& instance_dir) {
  StartupNames out;
  const AssetIds assets = read_asset_ids(instance_dir);
  for (const char* folder : {"startup_scripts", "client_scripts"}) {
    for (const std::string& rel : files_below(instance_dir / "kubejs" / folder, true, {".js"})) {
      const std::string label = std::string("kubejs/") + folder + "/" + rel;
      // A link out of the instance is refused (with its WARNING).
      const std::optional<std::string> safe = instance::safe_relative(instance_dir, label);
      if (!safe) continue;
      const fs::path file = instance_dir / path_from_text(*safe);
      std::error_code ec;
      const std::uintmax_t size = fs::file_size(file, ec);
      if (!ec && size > kMaxScriptBytes) {
        log::warning("KubeJS 脚本过大（超过 16 MiB），已跳过: " + label);
        continue;
      }
      std::string source;
      try {
        source = read_whole_file(file);
      } catch (const std::exception& e) {
        log::warning("无法读取 KubeJS 脚本: " + label + " - " + e.what());
        continue;
      }
      scan_script(label, source, assets, out);
    }
  }
  return out;
}

}  // namespace varnel::kubejs_names
