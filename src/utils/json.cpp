#include "utils/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "utils/text.h"

namespace varnel {

void TextArena::add_chunk(std::size_t at_least) {
  // Chunks grow with what is stored, so a small table stays small and a
  // large one takes few allocations; the unused tail of the last chunk is
  // at most a quarter of the rest.
  constexpr std::size_t kMin = 256, kMax = 64 * 1024;
  const std::size_t size = std::max(at_least, std::clamp(stored_ / 4, kMin, kMax));
  chunks_.push_back(std::unique_ptr<char[]>(new char[size]));  // not zero-filled
  next_ = chunks_.back().get();
  left_ = size;
}

}  // namespace varnel

namespace varnel::json {

// ---------------------------------------------------------------- Value ----

Value::Value(double d) {
  if (!std::isfinite(d)) {
    data_ = nullptr;  // JSON has no NaN or infinity
    return;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d);  // shortest round-trip form
  data_ = Number{std::string(buf, res.ptr)};
}

namespace {
// Locale-independent (the window runs under the user's locale, where strtod
// may expect a decimal comma).
double number_value(const std::string& text) {
  double d = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), d);
  if (res.ec == std::errc::result_out_of_range) {
    // Too large or too small for a double: a negative exponent means underflow.
    const bool tiny = text.find("e-") != std::string::npos || text.find("E-") != std::string::npos;
    return tiny ? 0.0 : (text[0] == '-' ? -HUGE_VAL : HUGE_VAL);
  }
  return d;
}
}  // namespace

std::optional<double> Value::as_double() const {
  const Number* n = std::get_if<Number>(&data_);
  if (!n) return std::nullopt;
  return number_value(n->text);
}

std::optional<long long> Value::as_integer() const {
  const Number* n = std::get_if<Number>(&data_);
  if (!n) return std::nullopt;
  long long i = 0;
  auto res = std::from_chars(n->text.data(), n->text.data() + n->text.size(), i);
  if (res.ec == std::errc() && res.ptr == n->text.data() + n->text.size()) return i;
  double d = number_value(n->text);
  if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.2e18) return static_cast<long long>(d);
  return std::nullopt;
}

bool Value::is_json_empty() const {
  return std::visit(
      [](const auto& v) -> bool {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) return true;
        else if constexpr (std::is_same_v<T, bool>) return !v;
        else if constexpr (std::is_same_v<T, Number>) {
          return number_value(v.text) == 0.0;
        } else if constexpr (std::is_same_v<T, std::string>) return v.empty();
        else return v.get().empty();
      },
      data_);
}

// --------------------------------------------------------------- parser ----

namespace {

constexpr int kMaxDepth = 1000;

// Characters that end an unquoted name or value in lenient reading.
bool ends_unquoted(char c) {
  switch (c) {
    case '/': case '\\': case ';': case '#': case '=': case '{': case '}': case '[': case ']':
    case ':': case ',': case ' ': case '\t': case '\f': case '\r': case '\n':
      return true;
    default:
      return false;
  }
}

// True when the whole text is one JSON number in strict form.
bool is_strict_number(std::string_view t) {
  std::size_t i = 0;
  const auto digit = [&] { return i < t.size() && t[i] >= '0' && t[i] <= '9'; };
  if (i < t.size() && t[i] == '-') ++i;
  if (!digit()) return false;
  if (t[i] == '0') ++i;
  else while (digit()) ++i;
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digit()) return false;
    while (digit()) ++i;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digit()) return false;
    while (digit()) ++i;
  }
  return i == t.size();
}

// The strict reader, and (Lenient = true) the lenient one, which also takes
// comments, single-quoted and unquoted names and values, "=" / "=>" after a
// name, ";" between members and one trailing separator before "}", and
// remembers where the text first left strict JSON. Strict reading compiles
// to the plain RFC 8259 parser: every lenient branch is `if constexpr`.
template <bool Lenient>
class Parser {
 public:
  explicit Parser(std::string_view text, MemberFilter* top_level = nullptr) : s_(text), filter_(top_level) {}

  Value parse_document() {
    skip_ws();
    Value v = parse_value(0);
    skip_ws();
    if (pos_ != s_.size()) fail("值之后还有多余的内容");
    return v;
  }

  // Byte offset of the first non-strict spot, when there was one.
  std::optional<std::size_t> first_lenient() const { return first_lenient_; }

 private:
  [[noreturn]] void fail(const std::string& what) const {
    const TextPosition at = text_position(s_, pos_);
    throw ParseError(what + " (第 " + std::to_string(at.line) + " 行, 第 " + std::to_string(at.column) +
                     " 列, 字节 " + std::to_string(pos_) + ")");
  }

  // Notes a lenient form at byte offset `at`; the earliest one is kept.
  void mark(std::size_t at) {
    if (!first_lenient_ || at < *first_lenient_) first_lenient_ = at;
  }

  void skip_ws() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++pos_;
        continue;
      }
      if constexpr (Lenient) {
        const bool line_comment = c == '#' || s_.substr(pos_, 2) == "//";
        if (line_comment) {
          mark(pos_);
          while (pos_ < s_.size() && s_[pos_] != '\n' && s_[pos_] != '\r') ++pos_;
          continue;
        }
        if (s_.substr(pos_, 2) == "/*") {
          mark(pos_);
          const std::size_t end = s_.find("*/", pos_ + 2);
          if (end == std::string_view::npos) fail("注释未结束");
          pos_ = end + 2;
          continue;
        }
      }
      break;
    }
  }

  // Lenient only: a run of characters up to the next separator, whitespace
  // or comment start.
  std::string_view unquoted() {
    const std::size_t start = pos_;
    while (pos_ < s_.size() && !ends_unquoted(s_[pos_])) ++pos_;
    return s_.substr(start, pos_ - start);
  }

  bool consume_literal(std::string_view lit) {
    if (s_.substr(pos_, lit.size()) == lit) {
      pos_ += lit.size();
      return true;
    }
    return false;
  }

  Value parse_value(int depth) {
    if (depth > kMaxDepth) fail("嵌套层数过深");
    if (pos_ >= s_.size()) fail("缺少值");
    char c = s_[pos_];
    if constexpr (Lenient) {
      switch (c) {
        case '{': return parse_object(depth + 1);
        case '[': return parse_array(depth + 1);
        case '"': return Value(parse_string('"'));
        case '\'':
          mark(pos_);
          return Value(parse_string('\''));
        default: {
          // true, false, null and numbers are what they are in strict JSON;
          // any other unquoted run is a text.
          const std::size_t start = pos_;
          const std::string_view word = unquoted();
          if (word.empty()) fail("无效的值");
          if (word == "true") return Value(true);
          if (word == "false") return Value(false);
          if (word == "null") return Value(nullptr);
          if (is_strict_number(word)) return Value(Number{std::string(word)});
          mark(start);
          return Value(std::string(word));
        }
      }
    }
    switch (c) {
      case '{': return parse_object(depth + 1);
      case '[': return parse_array(depth + 1);
      case '"': return Value(parse_string('"'));
      case 't':
        if (consume_literal("true")) return Value(true);
        break;
      case 'f':
        if (consume_literal("false")) return Value(false);
        break;
      case 'n':
        if (consume_literal("null")) return Value(nullptr);
        break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return Value(parse_number());
    }
    fail("无效的值");
  }

  Value parse_object(int depth) {
    ++pos_;  // {
    Object obj;
    MemberFilter* const filter = depth == 1 ? filter_ : nullptr;
    // A language file is one object of text members, about four quotes each:
    // room for them all up front saves growing the table step by step (not
    // when a filter keeps only a few).
    if (depth == 1 && !filter) obj.reserve(static_cast<std::size_t>(std::count(s_.begin() + pos_, s_.end(), '"')) / 4);
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return Value(std::move(obj));
    }
    std::string decoded;  // a name with escapes, decoded
    for (;;) {
      skip_ws();
      const std::string_view key = parse_member_name(decoded);
      skip_ws();
      parse_name_separator();
      skip_ws();
      if (filter && !filter->keep(key)) skip_value(depth);
      else obj.set(key, parse_value(depth));
      skip_ws();
      if (pos_ >= s_.size()) fail("对象未结束");
      if (s_[pos_] == ',' || (Lenient && s_[pos_] == ';')) {
        const std::size_t separator = pos_;
        if (s_[pos_] == ';') mark(separator);
        ++pos_;
        if constexpr (Lenient) {
          skip_ws();
          if (pos_ < s_.size() && s_[pos_] == '}') {  // one trailing separator
            mark(separator);
            ++pos_;
            return Value(std::move(obj));
          }
        }
        continue;
      }
      if (s_[pos_] == '}') {
        ++pos_;
        return Value(std::move(obj));
      }
      fail("缺少 ',' 或 '}'");
    }
  }

  // Reads a value exactly as parse_value does (the same checks, the same
  // errors) without keeping it; a text, nearly always, costs no allocation.
  void skip_value(int depth) {
    if (pos_ < s_.size() && s_[pos_] == '"') parse_string('"', skipped_);
    else parse_value(depth);
  }

  // The name as it stands in the text, or decoded into `decoded`: the table
  // copies it, so the common name without escapes is never copied twice.
  std::string_view parse_member_name(std::string& decoded) {
    if (pos_ < s_.size() && s_[pos_] == '"') return parse_string('"', decoded);
    if constexpr (Lenient) {
      if (pos_ < s_.size()) {
        mark(pos_);
        if (s_[pos_] == '\'') return parse_string('\'', decoded);
        const std::string_view word = unquoted();
        if (!word.empty()) return word;
      }
      fail("缺少成员名");
    }
    fail("缺少用双引号括起的成员名");
  }

  // ":" in strict JSON; lenient reading also takes "=" and "=>".
  void parse_name_separator() {
    if (pos_ < s_.size() && s_[pos_] == ':') {
      ++pos_;
      return;
    }
    if constexpr (Lenient) {
      if (pos_ < s_.size() && s_[pos_] == '=') {
        mark(pos_);
        ++pos_;
        if (pos_ < s_.size() && s_[pos_] == '>') ++pos_;
        return;
      }
    }
    fail("缺少 ':'");
  }

  Value parse_array(int depth) {
    ++pos_;  // [
    Array arr;
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return Value(std::move(arr));
    }
    for (;;) {
      skip_ws();
      arr.push_back(parse_value(depth));
      skip_ws();
      if (pos_ >= s_.size()) fail("数组未结束");
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == ']') {
        ++pos_;
        return Value(std::move(arr));
      }
      fail("缺少 ',' 或 ']'");
    }
  }

  Number parse_number() {
    const std::size_t start = pos_;
    const auto digit = [&] { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; };
    if (s_[pos_] == '-') ++pos_;
    if (!digit()) fail("无效的数字");
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (digit()) ++pos_;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (!digit()) fail("无效的数字");
      while (digit()) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digit()) fail("无效的数字");
      while (digit()) ++pos_;
    }
    return Number{std::string(s_.substr(start, pos_ - start))};
  }

  unsigned parse_hex4() {
    if (pos_ + 4 > s_.size()) fail("无效的 \\u 转义");
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
      else fail("无效的 \\u 转义");
    }
    return v;
  }

  // A string closed by `quote`: '"', or in lenient reading also '\''.
  std::string parse_string(char quote) {
    std::string decoded;
    const std::string_view s = parse_string(quote, decoded);
    if (s.data() == decoded.data()) return decoded;
    return std::string(s);
  }

  // The same, as a view of the text itself when the string holds no escape,
  // else decoded into `out` (replacing what it held) and a view of that.
  std::string_view parse_string(char quote, std::string& out) {
    ++pos_;  // opening quote
    // Nearly every text of a language file holds no escape: find its closing
    // quote, check the run once and take it as it stands.
    std::size_t end = pos_;
    bool ascii = true;
    while (end < s_.size()) {
      const unsigned char c = static_cast<unsigned char>(s_[end]);
      if (c == static_cast<unsigned char>(quote) || c == '\\' || c < 0x20) break;
      ascii = ascii && c < 0x80;
      ++end;
    }
    const std::string_view run = s_.substr(pos_, end - pos_);
    if (end < s_.size() && s_[end] == quote && (ascii || text::is_valid_utf8(run))) {
      pos_ = end + 1;
      return run;
    }
    // Escapes, or a fault the loop below names with its position.
    out.clear();
    out.reserve(run.size());
    for (;;) {
      // Copy the run of plain characters in one go.
      std::size_t run = pos_;
      while (run < s_.size()) {
        unsigned char c = static_cast<unsigned char>(s_[run]);
        if (c == static_cast<unsigned char>(quote) || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++run;
      }
      out.append(s_.data() + pos_, run - pos_);
      pos_ = run;
      if (pos_ >= s_.size()) fail("字符串未结束");
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == static_cast<unsigned char>(quote)) {
        ++pos_;
        return out;
      }
      if (c < 0x20) fail("字符串中含有未转义的控制字符");
      if (c >= 0x80) {
        // decode_one accepts surrogate forms; reject them and anything malformed.
        std::size_t next = pos_;
        const char32_t cp = text::decode_one(s_, next);
        if (next - pos_ == 1 || (cp >= 0xD800 && cp <= 0xDFFF)) fail("无效的 UTF-8 字节");
        out.append(s_.data() + pos_, next - pos_);
        pos_ = next;
        continue;
      }
      // backslash escape
      ++pos_;
      if (pos_ >= s_.size()) fail("字符串未结束");
      char e = s_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\'':
          if (!Lenient) {
            --pos_;
            fail("无效的转义序列");
          }
          mark(pos_ - 2);
          out += '\'';
          break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          unsigned cp = parse_hex4();
          if (cp >= 0xD800 && cp <= 0xDBFF && s_.substr(pos_, 2) == "\\u") {
            std::size_t save = pos_;
            pos_ += 2;
            unsigned lo = parse_hex4();
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              pos_ = save;  // lone high surrogate; the next escape stands alone
            }
          }
          text::append_utf8(out, cp);
          break;
        }
        default:
          --pos_;
          fail("无效的转义序列");
      }
    }
  }

  std::string_view s_;
  MemberFilter* filter_;   // for the top-level object's members
  std::string skipped_;    // a refused member's text with escapes, decoded
  std::size_t pos_ = 0;
  std::optional<std::size_t> first_lenient_;
};

// --------------------------------------------------------------- writer ----

void append_escaped_control(std::string& out, unsigned char c) {
  static const char* hex = "0123456789abcdef";
  out += "\\u00";
  out += hex[c >> 4];
  out += hex[c & 0xF];
}

class Writer {
 public:
  Writer(std::string& out, std::string_view eol, bool pretty, SurrogatePolicy policy, int indent = 4)
      : out_(out), eol_(eol), pretty_(pretty), policy_(policy), indent_(indent) {}

  void write(const Value& v, int level) {
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::nullptr_t>) out_ += "null";
          else if constexpr (std::is_same_v<T, bool>) out_ += x ? "true" : "false";
          else if constexpr (std::is_same_v<T, Number>) out_ += x.text;
          else if constexpr (std::is_same_v<T, std::string>) append_quoted(out_, x, policy_);
          else if constexpr (std::is_same_v<T, Box<Array>>) write_array(x.get(), level);
          else write_object(x.get(), level);
        },
        v.data());
  }

 private:
  void newline(int level) {
    if (!pretty_) return;
    out_ += eol_;
    out_.append(static_cast<std::size_t>(level) * static_cast<std::size_t>(indent_), ' ');
  }

  void write_array(const Array& a, int level) {
    if (a.empty()) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (i) out_ += ',';
      newline(level + 1);
      write(a[i], level + 1);
    }
    newline(level);
    out_ += ']';
  }

  void write_object(const Object& o, int level) {
    if (o.empty()) {
      out_ += "{}";
      return;
    }
    out_ += '{';
    bool first = true;
    for (const auto& [k, v] : o) {
      if (!first) out_ += ',';
      first = false;
      newline(level + 1);
      append_quoted(out_, k, policy_);
      out_ += pretty_ ? ": " : ":";
      write(v, level + 1);
    }
    newline(level);
    out_ += '}';
  }

  std::string& out_;
  std::string_view eol_;
  bool pretty_;
  SurrogatePolicy policy_;
  int indent_;  // spaces per level
};

}  // namespace

TextPosition text_position(std::string_view text, std::size_t offset) {
  TextPosition at;
  for (std::size_t i = 0; i < offset && i < text.size();) {
    if (text[i] == '\n') {
      ++at.line;
      at.column = 1;
      ++i;
    } else {
      text::decode_one(text, i);
      ++at.column;
    }
  }
  return at;
}

Value parse(std::string_view text, MemberFilter* top_level) { return Parser<false>(text, top_level).parse_document(); }

LenientParse parse_lenient(std::string_view text, MemberFilter* top_level) {
  // Comments and unquoted words are not checked character by character, so
  // the encoding is checked once for the whole text.
  if (!text::is_valid_utf8(text)) throw ParseError("文本不是有效的 UTF-8");
  Parser<true> parser(text, top_level);
  LenientParse out{parser.parse_document(), std::nullopt};
  if (auto at = parser.first_lenient()) out.first_lenient = text_position(text, *at);
  return out;
}

void append_quoted(std::string& out, std::string_view s, SurrogatePolicy policy) {
  out += '"';
  std::size_t pos = 0;
  while (pos < s.size()) {
    // Copy the run of characters that need no escaping in one go.
    std::size_t run = pos;
    while (run < s.size()) {
      const unsigned char r = static_cast<unsigned char>(s[run]);
      if (r == '"' || r == '\\' || r < 0x20 || r >= 0x80) break;
      ++run;
    }
    out.append(s.data() + pos, run - pos);
    pos = run;
    if (pos == s.size()) break;
    const unsigned char c = static_cast<unsigned char>(s[pos]);
    if (c >= 0x80) {
      std::size_t next = pos;
      char32_t cp = text::decode_one(s, next);
      if (next - pos == 1) throw EncodeError("文本不是有效的 UTF-8");
      if (cp >= 0xD800 && cp <= 0xDFFF) {
        if (policy == SurrogatePolicy::kFail) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
          throw EncodeError(std::string("文本含有无法编码为 UTF-8 的孤立代理字符 ") + buf);
        }
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
        out += buf;
      } else {
        out.append(s.data() + pos, next - pos);
      }
      pos = next;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) append_escaped_control(out, c);
        else out += static_cast<char>(c);
    }
    ++pos;
  }
  out += '"';
}

std::string quoted(std::string_view s, SurrogatePolicy policy) {
  std::string out;
  out.reserve(s.size() + 2);
  append_quoted(out, s, policy);
  return out;
}

std::string to_pretty_text(const Value& v, std::string_view eol, int indent) {
  std::string out;
  Writer(out, eol, true, SurrogatePolicy::kFail, indent).write(v, 0);
  return out;
}

std::string to_compact_text(const Value& v, SurrogatePolicy policy) {
  std::string out;
  Writer(out, "", false, policy).write(v, 0);
  return out;
}

}  // namespace varnel::json
