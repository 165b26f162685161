/*
 * Reads SNBT text into a tree of values and writes it back so that whatever was not changed keeps
 * its spelling. The parser stores only what differs from the writer's own choice: the source of a
 * string, the written form of a key, a container's layout. The writer uses those where they are
 * set and its own rules otherwise, so both sides must share the same rules for quoting, bare keys
 * and automatic layout. Blank and comment lines wait in the parser's pending_ until a member, a
 * container's end or the document takes them.
 */
#include "utils/snbt.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

#include <spdlog/fmt/fmt.h>

#include "utils/text.h"

namespace varnel::snbt {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// The length in bytes of the bare-word character at s[pos], or 0: ASCII
// letters, digits and ._-+, and any other character but white space and
// the byte-order mark (the mod takes letters and digits of any script).
std::size_t word_char_length(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return 0;
  const auto u = static_cast<unsigned char>(s[pos]);
  if (u < 0x80) return std::isalnum(u) || u == '.' || u == '_' || u == '-' || u == '+' ? 1 : 0;
  std::size_t end = pos;
  const char32_t c = text::decode_one(s, end);
  if (c == 0xFEFF || text::is_whitespace(c)) return 0;
  return end - pos;
}

// Every control byte counts as white space, NUL included; the cast keeps bytes from 0x80 up, which
// are parts of longer characters, from passing as negative values.
bool is_space(char c) { return static_cast<unsigned char>(c) <= ' '; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// [+-]? digits
bool is_integer_text(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  // Empty text or a lone sign is no integer, so the words "b" and "-s", stripped of their suffix,
  // stay strings.
  if (i == s.size()) return false;
  for (; i < s.size(); ++i)
    if (!is_digit(s[i])) return false;
  return true;
}

// [+-]? (digits [. digits*] | . digits) ([eE] [+-]? digits)?
bool is_float_text(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  }
  // Digits on either side of the point will do: "5." and ".5" pass, "." does not.
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp;
    if (exp == 0) return false;
  }
  return i == s.size();
}

// A bare word the mod reads as a number: an integer or decimal, with an
// optional type suffix (b, s, l only after an integer; f, d after either).
bool is_number_word(std::string_view s) {
  if (s.empty()) return false;
  if (s == "Infinity" || s == "+Infinity" || s == "-Infinity" || s == "NaN") return true;
  const char last = static_cast<char>(std::tolower(static_cast<unsigned char>(s.back())));
  const std::string_view body = s.substr(0, s.size() - 1);
  switch (last) {
    case 'b':
    case 's':
    case 'l':
      // "12b" is a number, but "1.5b" is not and becomes a bare string.
      return is_integer_text(body);
    case 'f':
    case 'd':
      return is_float_text(body);
    default:
      return is_float_text(s);
  }
}

// Offset of the first byte that is not part of valid UTF-8, or npos.
std::size_t first_invalid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    char32_t min;
    if ((c & 0xE0) == 0xC0) len = 2, min = 0x80;
    else if ((c & 0xF0) == 0xE0) len = 3, min = 0x800;
    else if ((c & 0xF8) == 0xF0) len = 4, min = 0x10000;
    else return i;
    if (i + len > s.size()) return i;
    // The mask drops the length bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
    // for four.
    char32_t cp = c & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return i;
      cp = (cp << 6) | (b & 0x3F);
    }
    // Rejects forms longer than needed (C0 80 decodes to 0, below the 0x80 of two bytes), values
    // past the last code point, and surrogates.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return i;
    i += len;
  }
  return std::string_view::npos;
}

// A whole line as kept: without the carriage returns at its end (a CR LF
// line break is written again from the document's line ending).
std::string strip_cr(std::string_view line) {
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

// The escape the writer uses for c, or 0 when it writes c as itself.
char writer_escape(char c) {
  // append_quoted and is_writer_quoted both go by this table; if they disagreed, a string could
  // lose its source text and be written back differently.
  switch (c) {
    case '"': return '"';
    case '\\': return '\\';
    case '\n': return 'n';
    case '\r': return 'r';
    case '\t': return 't';
    case '\b': return 'b';
    case '\f': return 'f';
    default: return 0;
  }
}

// True when `source` is exactly quote(text), checked without building it.
bool is_writer_quoted(std::string_view source, std::string_view text) {
  // Each character takes at least one byte and the quotes two, so shorter sources are out at once;
  // this also keeps a lone quote from counting as both ends.
  if (source.size() < text.size() + 2 || source.front() != '"' || source.back() != '"') return false;
  std::size_t i = 1;
  const std::size_t end = source.size() - 1;
  for (const char c : text) {
    if (i >= end) return false;
    if (const char e = writer_escape(c)) {
      if (source[i] != '\\' || i + 1 >= end || source[i + 1] != e) return false;
      i += 2;
    } else {
      // An escape the writer would not use fails here: in "\'" the source has a backslash where
      // the text has the apostrophe.
      if (source[i] != c) return false;
      ++i;
    }
  }
  return i == end;
}

// True when the writer would write `key` exactly as `written`.
bool is_writer_key(std::string_view written, std::string_view key) {
  return is_bare_key(key) ? written == key : is_writer_quoted(written, key);
}

bool same_array_type(char a, char b) {
  return std::toupper(static_cast<unsigned char>(a)) == std::toupper(static_cast<unsigned char>(b));
}

}  // namespace

// ------------------------------------------------------------ ParseError ----

ParseError::ParseError(std::size_t line, std::size_t column, const std::string& reason)
    : std::runtime_error(fmt::format("第 {} 行第 {} 列: {}", line, column, reason)),
      line_(line),
      column_(column),
      reason_(reason) {}

// ----------------------------------------------------------------- Value ----

Value::Value(const Value& other)
    : type_(other.type_),
      array_type_(other.array_type_),
      layout_(other.layout_),
      text_(other.text_),
      parts_(other.parts_ ? std::make_unique<Parts>(*other.parts_) : nullptr) {}

Value& Value::operator=(const Value& other) {
  // The copy is finished before this value is overwritten, so `other` may be a value inside this
  // one.
  if (this != &other) *this = Value(other);
  return *this;
}

Value::~Value() = default;

Value::Parts& Value::parts() {
  // Values without members, source text or trailing lines go without Parts. The non-const
  // accessors create it even for a mere look, so code that only reads should use the const ones,
  // which hand out a shared empty object.
  if (!parts_) parts_ = std::make_unique<Parts>();
  return *parts_;
}

const std::string& Value::source_text() const {
  static const std::string kNone;
  return parts_ ? parts_->source : kNone;
}

std::vector<Member>& Value::members() { return parts().members; }

const std::vector<Member>& Value::members() const {
  static const std::vector<Member> kNone;
  return parts_ ? parts_->members : kNone;
}

std::vector<std::string>& Value::trailing() { return parts().trailing; }

const std::vector<std::string>& Value::trailing() const {
  static const std::vector<std::string> kNone;
  return parts_ ? parts_->trailing : kNone;
}

Value Value::string(std::string text) {
  Value v;
  v.text_ = std::move(text);
  return v;
}

Value Value::number(std::string text) {
  // The writer puts a number's text out as it is, so anything the parser would read back as
  // something else is refused here.
  if (!is_number_word(text)) throw std::invalid_argument("不是数字: " + text);
  Value v;
  v.type_ = Type::kNumber;
  v.text_ = std::move(text);
  return v;
}

Value Value::boolean(bool b) {
  Value v;
  v.type_ = Type::kBool;
  v.text_ = b ? "true" : "false";
  return v;
}

Value Value::list() {
  Value v;
  v.type_ = Type::kList;
  return v;
}

Value Value::array(char type) {
  if (!same_array_type(type, 'B') && !same_array_type(type, 'I') && !same_array_type(type, 'L'))
    throw std::invalid_argument("数组类型只能是 B、I 或 L");
  Value v;
  v.type_ = Type::kArray;
  v.array_type_ = type;
  return v;
}

Value Value::compound() {
  Value v;
  v.type_ = Type::kCompound;
  return v;
}

void Value::set_string(std::string text) {
  // Setting the same text again changes nothing, so the string keeps the quotes or bare form it
  // was read in.
  if (type_ == Type::kString && text == text_) return;
  type_ = Type::kString;
  array_type_ = 0;
  layout_ = {};
  // The source text goes with parts_; the writer prefers it to text_ and would write the old
  // string.
  parts_.reset();
  text_ = std::move(text);
}

// Moves the text out and leaves the rest, source text included. give_back_text does not check or
// update the source, so it must get the same text back; a changed one belongs in set_string.
std::string Value::take_text() { return std::exchange(text_, {}); }

void Value::give_back_text(std::string text) { text_ = std::move(text); }

void Value::push_back(Value v) {
  Member m;
  m.value = std::move(v);
  members().push_back(std::move(m));
}

Value* Value::find(std::string_view key) {
  if (type_ != Type::kCompound || !parts_) return nullptr;
  for (Member& m : parts_->members)
    if (m.key == key) return &m.value;
  return nullptr;
}

const Value* Value::find(std::string_view key) const {
  return const_cast<Value*>(this)->find(key);
}

// A value for an existing key takes the old one's place and leaves the member's comment lines and
// written key alone. The reference returned holds only until the member list grows or shrinks.
Value& Value::set(std::string_view key, Value v) {
  if (Value* existing = find(key)) {
    *existing = std::move(v);
    return *existing;
  }
  Member m;
  m.key = std::string(key);
  m.value = std::move(v);
  std::vector<Member>& all = members();
  all.push_back(std::move(m));
  return all.back().value;
}

// Compares content, not spelling: layout, comment lines and source text do not count. Order does,
// so {a: 1, b: 2} differs from {b: 2, a: 1}, and numbers are compared as text, so 1 differs from
// 1.0.
bool Value::operator==(const Value& other) const {
  const std::vector<Member>& mine = members();
  const std::vector<Member>& theirs = other.members();
  if (type_ != other.type_ || text_ != other.text_ || mine.size() != theirs.size()) return false;
  if (type_ == Type::kArray && !same_array_type(array_type_, other.array_type_)) return false;
  for (std::size_t i = 0; i < mine.size(); ++i) {
    if (mine[i].key != theirs[i].key) return false;
    if (!(mine[i].value == theirs[i].value)) return false;
  }
  return true;
}

// ---------------------------------------------------------------- Parser ----

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Document run() {
    Document doc;
    if (s_.starts_with(kBom)) {
      doc.byte_order_mark = true;
      s_.remove_prefix(kBom.size());
    }
    // Checked for the whole text up front: later steps find the end of a character by its
    // continuation bytes alone.
    if (const std::size_t bad = first_invalid_utf8(s_); bad != std::string_view::npos)
      fail(bad, "无效的 UTF-8 编码");
    // The first line break decides for the whole document, also when the others differ.
    if (const std::size_t nl = s_.find('\n'); nl != std::string_view::npos && nl > 0 && s_[nl - 1] == '\r')
      doc.line_ending = "\r\n";

    skip();
    // Taken before the root is read, or its first member would claim these lines.
    doc.leading = take_pending();
    if (pos_ >= s_.size()) fail(pos_, "文件中没有任何值");
    doc.root = parse_value(0);
    // The file ends with a line break when one follows the root value and
    // nothing but white space comes after the last one.
    const std::size_t last_break = s_.rfind('\n');
    // pos_ must still stand right behind the root here, before skip() moves it. In "{}\n" the last
    // break is at 2 and pos_ is 2, so the document ends with a line break; in "{}\n# end" text
    // follows the break, so it does not.
    doc.final_line_ending = last_break != std::string_view::npos && last_break >= pos_ &&
                            std::all_of(s_.begin() + static_cast<std::ptrdiff_t>(last_break), s_.end(), is_space);
    skip();
    if (pos_ < s_.size()) fail(pos_, "根值之后还有多余的内容");
    doc.trailing = take_pending();
    return doc;
  }

 private:
  [[noreturn]] void fail(std::size_t offset, const std::string& reason) const {
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < offset && i < s_.size(); ++i) {
      if (s_[i] == '\n') {
        ++line;
        column = 1;
      } else if ((static_cast<unsigned char>(s_[i]) & 0xC0) != 0x80) {
        ++column;
      }
    }
    throw ParseError(line, column, reason);
  }

  // A NUL byte in the text counts as white space, so after skip() a '\0' from here can only mean
  // the end.
  char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  bool at_end() const { return pos_ >= s_.size(); }

  // Skips white space. Whole lines passed over on the way that are blank
  // or comments are kept in pending_, exactly as written.
  void skip() {
    // False right after a value, so what follows it up to the next break is not taken as a line of
    // its own, and a '#' there is no comment.
    bool line_start = pos_ == 0 || s_[pos_ - 1] == '\n';
    std::size_t line_begin = pos_;
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c == '\n') {
        if (line_start) pending_.push_back(strip_cr(s_.substr(line_begin, pos_ - line_begin)));
        ++pos_;
        line_start = true;
        line_begin = pos_;
      } else if (is_space(c)) {
        ++pos_;
      } else if (line_start && (c == '#' || (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '/'))) {
        std::size_t end = s_.find('\n', pos_);
        if (end == std::string_view::npos) end = s_.size();
        pending_.push_back(strip_cr(s_.substr(line_begin, end - line_begin)));
        pos_ = end;
        if (pos_ < s_.size()) {
          ++pos_;
          line_begin = pos_;
        }
      } else {
        break;
      }
    }
  }

  std::vector<std::string> take_pending() { return std::exchange(pending_, {}); }

  bool line_break_between(std::size_t from, std::size_t to) const {
    return s_.substr(from, to - from).find('\n') != std::string_view::npos;
  }

  Value parse_value(std::size_t depth) {
    if (at_end()) fail(pos_, "文件意外结束");
    const char c = peek();
    if (c == '{') return parse_compound(depth);
    if (c == '[') return parse_list(depth);
    if (c == '"' || c == '\'') {
      Value v;
      const std::size_t start = pos_;
      v.text_ = parse_quoted();
      const std::string_view source = s_.substr(start, pos_ - start);
      // "a" needs no source because the writer would spell it the same; 'a' in single quotes does.
      if (!is_writer_quoted(source, v.text_)) v.parts().source = std::string(source);
      return v;
    }
    if (word_char_length(s_, pos_) > 0) {
      const std::string_view word = read_word();
      Value v;
      if (word == "true" || word == "false") {
        v.type_ = Type::kBool;
        v.text_ = std::string(word);
      } else if (is_number_word(word)) {
        v.type_ = Type::kNumber;
        v.text_ = std::string(word);
      } else {
        v.text_ = std::string(word);
        v.parts().source = v.text_;  // a bare word: the writer would quote it
      }
      return v;
    }
    fail(pos_, fmt::format("意外的字符 '{}'", describe(pos_)));
  }

  std::string describe(std::size_t at) const {
    std::size_t end = at + 1;
    while (end < s_.size() && (static_cast<unsigned char>(s_[end]) & 0xC0) == 0x80) ++end;
    const std::string_view c = s_.substr(at, end - at);
    if (c.size() == 1 && static_cast<unsigned char>(c[0]) < 0x20)
      return fmt::format("\\x{:02x}", static_cast<unsigned char>(c[0]));
    return std::string(c);
  }

  std::string_view read_word() {
    const std::size_t start = pos_;
    while (const std::size_t n = word_char_length(s_, pos_)) pos_ += n;
    return s_.substr(start, pos_ - start);
  }

  // A string in quotes at pos_; returns its decoded text.
  std::string parse_quoted() {
    const char quote = s_[pos_];
    const std::size_t start = pos_;
    ++pos_;
    std::string out;
    while (true) {
      if (pos_ >= s_.size() || s_[pos_] == '\n' || (s_[pos_] == '\r' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '\n'))
        fail(start, "字符串在行尾之前没有结束");
      const char c = s_[pos_];
      if (c == quote) {
        ++pos_;
        return out;
      }
      if (c != '\\') {
        out += c;
        ++pos_;
        continue;
      }
      ++pos_;
      if (pos_ >= s_.size() || s_[pos_] == '\n') fail(start, "字符串在行尾之前没有结束");
      switch (s_[pos_]) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        default: {
          // Any other escaped character stands for itself, as the mod reads it.
          std::size_t end = pos_ + 1;
          while (end < s_.size() && (static_cast<unsigned char>(s_[end]) & 0xC0) == 0x80) ++end;
          out.append(s_.substr(pos_, end - pos_));
          pos_ = end;
          // pos_ is already past the character, so the shared step below must be skipped.
          continue;
        }
      }
      ++pos_;
    }
  }

  void check_depth(std::size_t depth) const {
    // The root container has depth 0, so exactly kMaxDepth levels pass. The limit bounds the
    // recursion between parse_value and the container methods, and with it the use of the stack.
    if (depth >= kMaxDepth) fail(pos_, fmt::format("嵌套超过 {} 层", kMaxDepth));
  }

  Value parse_compound(std::size_t depth) {
    check_depth(depth);
    Value v = Value::compound();
    ++pos_;  // {
    std::unordered_map<std::string, std::size_t> index;  // key -> member, for large compounds
    read_entries(v, '}', "文件意外结束：缺少 '}'", [&](Member m) {
      const std::size_t key_start = pos_;
      const char c = peek();
      if (c == '"' || c == '\'') {
        m.key = parse_quoted();
      } else if (word_char_length(s_, pos_) > 0) {
        m.key = std::string(read_word());
      } else {
        fail(pos_, fmt::format("需要键名，却是 '{}'", describe(pos_)));
      }
      const std::string_view written = s_.substr(key_start, pos_ - key_start);
      if (!is_writer_key(written, m.key)) m.key_text = std::string(written);
      skip();
      if (peek() != ':' && peek() != '=') {
        if (at_end()) fail(pos_, "文件意外结束：键名之后缺少 ':'");
        fail(pos_, fmt::format("键名之后需要 ':'，却是 '{}'", describe(pos_)));
      }
      ++pos_;
      // Comment lines between a key and its value stay in pending_ and go to the next entry or
      // closing bracket.
      skip();
      m.value = parse_value(depth + 1);
      store(v, index, std::move(m));
    });
    return v;
  }

  // Reads a container's entries from just after its opening bracket up to
  // and past `close_char`, and its layout: each entry (its comment lines in
  // `before`) is read and stored by `read_entry`; commas between entries are
  // optional, as line breaks separate them too.
  template <class ReadEntry>
  void read_entries(Value& v, char close_char, std::string_view missing, ReadEntry&& read_entry) {
    const std::size_t after_open = pos_;
    skip();
    // Only a break before the first entry counts: a compound that opens with "{a: 1," and has its
    // later entries on new lines is still a single-line one.
    const bool multi = line_break_between(after_open, pos_);
    bool commas = false;
    std::size_t close = 0;
    while (true) {
      if (at_end()) fail(pos_, std::string(missing));
      const char c = peek();
      if (c == close_char) {
        close = pos_;
        if (!pending_.empty()) v.trailing() = take_pending();
        ++pos_;
        break;
      }
      if (c == ',') {
        ++pos_;
        skip();
        continue;
      }
      Member m;
      // Taken before the entry is read, or a container inside it would claim these lines for its
      // first member.
      if (!pending_.empty()) m.before = take_pending();
      read_entry(std::move(m));
      skip();
      if (peek() == ',') {
        // One comma after any entry, even the last, makes the writer put one between all members
        // of a multi-line container.
        commas = true;
        ++pos_;
        skip();
      }
    }
    v.layout_ = container_layout(v, multi, after_open, close, commas);
    // Grown one member at a time, a vector has up to twice the room it
    // needs: in a quest book of lists of two or three lines that is half
    // the document.
    if (v.parts_) v.parts_->members.shrink_to_fit();
  }

  // Stores a member; a repeated key replaces the earlier value at the
  // earlier place (its comment lines join the earlier ones).
  static void store(Value& v, std::unordered_map<std::string, std::size_t>& index, Member m) {
    constexpr std::size_t kIndexFrom = 16;
    std::vector<Member>& members = v.members();
    std::size_t found = members.size();
    // Small compounds are searched in place. When the 17th member comes, the 16 stored ones go
    // into the map at once, and from then on each new key is added below.
    if (members.size() < kIndexFrom) {
      for (std::size_t i = 0; i < members.size(); ++i)
        if (members[i].key == m.key) found = i;
    } else {
      if (index.empty())
        for (std::size_t i = 0; i < members.size(); ++i) index.emplace(members[i].key, i);
      if (auto it = index.find(m.key); it != index.end()) found = it->second;
    }
    if (found < members.size()) {
      Member& old = members[found];
      old.before.insert(old.before.end(), std::make_move_iterator(m.before.begin()),
                        std::make_move_iterator(m.before.end()));
      old.key_text = std::move(m.key_text);
      old.value = std::move(m.value);
      return;
    }
    if (!index.empty()) index.emplace(m.key, members.size());
    members.push_back(std::move(m));
  }

  Value parse_list(std::size_t depth) {
    check_depth(depth);
    ++pos_;  // [
    Value v = Value::list();
    // "[I;" (white space allowed around the letter) starts a typed array.
    std::size_t i = pos_;
    while (i < s_.size() && is_space(s_[i])) ++i;
    std::size_t j = i + 1;
    while (j < s_.size() && is_space(s_[j])) ++j;
    // The look-ahead leaves pos_ alone unless the ';' is there, so "[I]" is read as a list holding
    // the word I. White space around the letter is not kept.
    if (i < s_.size() && j < s_.size() && s_[j] == ';' && std::string_view("BILbil").find(s_[i]) != std::string_view::npos) {
      v = Value::array(s_[i]);
      pos_ = j + 1;
    }
    read_entries(v, ']', "文件意外结束：缺少 ']'", [&](Member m) {
      const std::size_t item_start = pos_;
      m.value = parse_value(depth + 1);
      if (v.type_ == Type::kArray && !m.value.is_number() && !m.value.is_bool())
        fail(item_start, "类型数组中只能有数字");
      v.members().push_back(std::move(m));
    });
    return v;
  }

  // The layout the container was read in; kAuto when that is what the
  // writer's own choice would give.
  Layout container_layout(const Value& v, bool multi, std::size_t after_open, std::size_t close,
                          bool commas) const {
    Layout l;
    if (multi) {
      l.form = Layout::Form::kMultiLine;
      l.commas = commas;
    } else {
      l.form = Layout::Form::kSingleLine;
      l.pad_open = after_open < s_.size() && s_[after_open] == ' ';
      // Without members the one space in "{ }" counts as pad_open only.
      l.pad_close = v.size() > 0 && close > after_open && s_[close - 1] == ' ';
    }
    Layout automatic;
    const std::size_t n = v.size();
    // The same rule as the kAuto case in Writer::container; both must change together. A compound
    // with any member and a list of two or more go on several lines.
    const bool auto_multi = v.type_ == Type::kCompound ? n > 0 : n > 1;
    if (auto_multi) {
      automatic.form = Layout::Form::kMultiLine;
    } else {
      automatic.form = Layout::Form::kSingleLine;
      automatic.pad_open = n == 0;
    }
    // Left at kAuto, a container follows its size: "[1]" goes on several lines once a second item
    // is added, while "[1, 2]", read on one line, stays there.
    if (l == automatic) return Layout{};
    return l;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::vector<std::string> pending_;
};

Document parse(std::string_view text) { return Parser(text).run(); }

// ---------------------------------------------------------------- Writer ----

namespace {

void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  for (const char c : text) {
    if (const char e = writer_escape(c)) {
      out += '\\';
      out += e;
    } else {
      out += c;
    }
  }
  out += '"';
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_quoted(out, text);
  return out;
}

// Narrower than what the parser takes: a bare key with letters beyond ASCII is read, but kept
// through its written form, as the writer itself would quote it. The empty key needs quotes too.
bool is_bare_key(std::string_view key) {
  if (key.empty()) return false;
  for (const char c : key)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-' && c != '+') return false;
  return true;
}

namespace {

class Writer {
 public:
  explicit Writer(std::string_view eol) : eol_(eol) {}

  void value(const Value& v, std::size_t depth) {
    switch (v.type()) {
      case Type::kString:
        // Empty means none was stored: a source read by the parser has at least its quotes or one
        // character.
        if (v.source_text().empty()) append_quoted(out, v.text());
        else out += v.source_text();
        return;
      case Type::kNumber:
      case Type::kBool:
        out += v.text();
        return;
      case Type::kList:
      case Type::kArray:
      case Type::kCompound:
        container(v, depth);
        return;
    }
  }

  std::string out;

  // Writes a root whose members come from `at`; the frame gives brackets, layout and trailing
  // lines, and members of its own are not looked at.
  template <class At>
  void root(const Value& frame, std::size_t count, bool comments, At&& at) {
    container(frame, count, comments, std::forward<At>(at), 0);
  }

 private:
  void indent(std::size_t depth) { out.append(depth, '\t'); }

  void key(const Member& m) {
    if (!m.key_text.empty()) out += m.key_text;
    else if (is_bare_key(m.key)) out += m.key;
    else append_quoted(out, m.key);
    out += ": ";
  }

  void container(const Value& v, std::size_t depth) {
    const std::vector<Member>& members = v.members();
    bool comments = false;
    for (const Member& m : members)
      if (!m.before.empty()) comments = true;
    container(v, members.size(), comments, [&](std::size_t i) -> const Member& { return members[i]; }, depth);
  }

  // A container `v` (its type, layout and trailing lines) with the `count`
  // members that `at` gives, each asked for once, in order; `comments`: some
  // member has comment lines before it.
  template <class At>
  void container(const Value& v, std::size_t count, bool comments, At&& at, std::size_t depth) {
    const bool compound = v.is_compound();
    const char close = compound ? '}' : ']';
    out += compound ? '{' : '[';
    if (v.is_array()) {
      out += v.array_type();
      out += ';';
    }
    const Layout& l = v.layout();
    bool multi;
    bool pad_open = l.pad_open, pad_close = l.pad_close;
    switch (l.form) {
      case Layout::Form::kMultiLine: multi = true; break;
      case Layout::Form::kSingleLine: multi = false; break;
      case Layout::Form::kAuto:
      default:
        multi = compound ? count > 0 : count > 1;
        pad_open = count == 0;
        pad_close = false;
        break;
    }
    // Comment lines need lines of their own.
    if (!v.trailing().empty() || comments) multi = true;

    if (multi) {
      for (std::size_t i = 0; i < count; ++i) {
        const Member& m = at(i);
        // The break comes before each member and once more before the closing bracket, so an empty
        // container read over two lines is written so again.
        out += eol_;
        // These lines carry their own indentation from the source; the member's is made anew from
        // the depth.
        for (const std::string& line : m.before) {
          out += line;
          out += eol_;
        }
        indent(depth + 1);
        if (compound) key(m);
        value(m.value, depth + 1);
        // A container that is on several lines only because of comments gets no commas, even if it
        // had them on one line; the breaks separate its members.
        if (l.form == Layout::Form::kMultiLine && l.commas && i + 1 < count) out += ',';
      }
      for (const std::string& line : v.trailing()) {
        out += eol_;
        out += line;
      }
      out += eol_;
      indent(depth);
      out += close;
      return;
    }
    if (pad_open) out += ' ';
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0) out += ", ";
      const Member& m = at(i);
      if (compound) key(m);
      // The depth does not grow, as no new line starts here: a multi-line compound in a one-line
      // list is indented from the line the list stands on.
      value(m.value, depth);
    }
    // A container emptied after reading gets one space at most, not two.
    if (pad_close && count > 0) out += ' ';
    out += close;
  }

  std::string_view eol_;
};

}  // namespace

namespace {

// `root` writes the root value between the leading and trailing lines. Each trailing line brings
// the break before it, so the break after the last one is left to final_line_ending.
template <class Root>
std::string write_document(const Document& doc, std::size_t reserve, Root&& root) {
  Writer w(doc.line_ending);
  w.out.reserve(reserve);
  if (doc.byte_order_mark) w.out += kBom;
  for (const std::string& line : doc.leading) {
    w.out += line;
    w.out += doc.line_ending;
  }
  root(w);
  for (const std::string& line : doc.trailing) {
    w.out += doc.line_ending;
    w.out += line;
  }
  if (doc.final_line_ending) w.out += doc.line_ending;
  return std::move(w.out);
}

}  // namespace

std::string write(const Document& doc) {
  return write_document(doc, 0, [&](Writer& w) { w.value(doc.root, 0); });
}

std::string write(const Document& frame, const RootMembers& members, std::size_t reserve) {
  // Checked before any text is built; the members to come have keys, which a list could not write.
  if (!frame.root.is_compound()) throw std::invalid_argument("根值不是复合标签");
  // Each member is used only until the next one is asked for, so members.at may build them one at
  // a time in the same object.
  return write_document(frame, reserve, [&](Writer& w) {
    w.root(frame.root, members.count, members.comments, [&](std::size_t i) -> const Member& { return members.at(i); });
  });
}

std::string write_value(const Value& value) {
  Writer w("\n");
  w.value(value, 0);
  return std::move(w.out);
}

}  // namespace varnel::snbt
