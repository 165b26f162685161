// SNBT as the quest book mod writes its files (config/ftbquests/quests/...):
// a reader that keeps everything needed to write a file back unchanged, and
// a writer in the mod's own style.
//
// The text form read: values are strings in double or single quotes (one
// line; \" \' \\ \n \t \r \b \f escapes), bare words (numbers with an
// optional b, s, L, f or d suffix; true and false; any other bare word is a
// string, as the mod reads it), lists [a, b], typed arrays [I; 1, 2] (also
// B; and L;) and compounds {key: value}. Members are separated by commas or
// line breaks; keys are bare words (letters, digits and ._-+) or quoted; ":"
// or "=" stands between key and value. Whole lines whose first non-blank
// characters are "//" or "#" are comments.
//
// The writer indents with tabs, one member a line, "{ }" and "[ ]" for empty
// containers, "[x]" for a list of one, as the mod does. A file in that style
// reads and writes back byte for byte: every value remembers the text it
// was read from (a string its quotes and escapes, a number its digits and
// suffix) until it is changed, and every container how it was laid out (on
// one line or several, with commas or without). Comment lines and blank
// lines are kept where they stood, before the member they preceded.
//
// A quest book can be tens of megabytes, so a value is kept small: a string
// keeps the text it was read from only when the writer would not spell it
// the same way (single quotes, a bare word, an escape the writer does not
// use), a key likewise, and a container's members sit behind one pointer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::snbt {

// A read failure, with the place it happened (line and column from 1, the
// column counted in characters) and what was wrong.
class ParseError : public std::runtime_error {
 public:
  ParseError(std::size_t line, std::size_t column, const std::string& reason);
  std::size_t line() const { return line_; }
  std::size_t column() const { return column_; }
  const std::string& reason() const { return reason_; }

 private:
  std::size_t line_;
  std::size_t column_;
  std::string reason_;
};

// Containers nested deeper than this are refused (a hostile file must not
// exhaust the stack).
inline constexpr std::size_t kMaxDepth = 512;

enum class Type : std::uint8_t { kString, kNumber, kBool, kList, kArray, kCompound };

// How a container is laid out. kAuto is the mod's own choice: compounds on
// several lines, lists of two or more on several lines, a list of one as
// "[x]", empty containers as "{ }" and "[ ]". The reader records kAuto
// whenever the text it read is what kAuto would write, so that a container
// that grows or shrinks afterwards follows the mod's rules.
struct Layout {
  enum class Form : std::uint8_t { kAuto, kMultiLine, kSingleLine };
  Form form = Form::kAuto;
  bool pad_open = false;   // one line: a space after "{", "[" or "[I;" ("{ }" when empty)
  bool pad_close = false;  // one line: a space before the closing bracket
  bool commas = false;     // several lines: "," after every member but the last
  bool operator==(const Layout&) const = default;
};

struct Member;

class Value {
 public:
  Value() = default;  // an empty string
  Value(const Value& other);
  Value(Value&&) noexcept = default;
  Value& operator=(const Value& other);
  Value& operator=(Value&&) noexcept = default;
  ~Value();

  static Value string(std::string text);
  // A number as written, e.g. "1", "-0.5d", "7197061527498167330L".
  // Throws std::invalid_argument when the text is not a number.
  static Value number(std::string text);
  static Value boolean(bool b);
  static Value list();
  // A typed array; type is 'B', 'I' or 'L' (either case, kept as given).
  static Value array(char type);
  static Value compound();

  Type type() const { return type_; }
  bool is_string() const { return type_ == Type::kString; }
  bool is_number() const { return type_ == Type::kNumber; }
  bool is_bool() const { return type_ == Type::kBool; }
  bool is_list() const { return type_ == Type::kList; }
  bool is_array() const { return type_ == Type::kArray; }
  bool is_compound() const { return type_ == Type::kCompound; }

  // The decoded text of a string; the digits and suffix of a number;
  // "true" or "false" of a boolean. Empty for containers.
  const std::string& text() const { return text_; }
  bool as_bool() const { return text_ == "true"; }
  // Replaces a string's text (the value becomes a string when it was not);
  // the text it was read from is dropped unless the text is unchanged.
  void set_string(std::string text);
  // Moves a string's text out, for a caller that keeps it elsewhere (a
  // quest book need not hold each text twice). The value keeps how it was
  // read: give_back_text(text) with that same text makes it whole again.
  std::string take_text();
  // Puts back the text take_text gave (the source spelling stays).
  void give_back_text(std::string text);
  // The text a string was read from when the writer would spell it
  // otherwise (quote(text()) is what it writes); empty when the writer's
  // own spelling is the one read, or when made or changed since.
  const std::string& source_text() const;

  char array_type() const { return array_type_; }

  // Members of a compound or items of a list or array, in order.
  std::vector<Member>& members();
  const std::vector<Member>& members() const;
  std::size_t size() const;
  // An item of a list or array (throws std::out_of_range).
  Value& at(std::size_t i);
  const Value& at(std::size_t i) const;
  void push_back(Value v);

  // A compound's member value by key (the first, should a key repeat), or null.
  Value* find(std::string_view key);
  const Value* find(std::string_view key) const;
  // Stores under key: replaces the value in place, or appends a member.
  Value& set(std::string_view key, Value v);

  // Comment and blank lines before the closing bracket of a container.
  std::vector<std::string>& trailing();
  const std::vector<std::string>& trailing() const;

  Layout& layout() { return layout_; }
  const Layout& layout() const { return layout_; }

  // Equal values: same type, text (numbers by their text), array type,
  // keys and members in order. Layout, comments and source texts do not count.
  bool operator==(const Value& other) const;

 private:
  friend class Parser;
  struct Parts;  // what most values never need: made on first use
  Parts& parts();

  Type type_ = Type::kString;
  char array_type_ = 0;
  Layout layout_;
  std::string text_;
  std::unique_ptr<Parts> parts_;
};

// A member of a compound (with its key) or an item of a list or array (key
// empty). `before` holds the comment and blank lines that stood right before
// it, each line exactly as written (indentation included, line break not).
struct Member {
  std::string key;
  // The key as written (quotes and escapes) when the writer would spell it
  // otherwise; empty = write it afresh.
  std::string key_text;
  std::vector<std::string> before;
  Value value;
};

struct Value::Parts {
  std::vector<Member> members;
  std::vector<std::string> trailing;
  std::string source;
};

inline std::size_t Value::size() const { return parts_ ? parts_->members.size() : 0; }
inline Value& Value::at(std::size_t i) { return members().at(i).value; }
inline const Value& Value::at(std::size_t i) const { return members().at(i).value; }

// A whole file: its root value and what surrounds it.
struct Document {
  Value root = Value::compound();
  std::vector<std::string> leading;   // comment and blank lines before the root
  std::vector<std::string> trailing;  // comment and blank lines after the root's last line
  bool byte_order_mark = false;
  std::string line_ending = "\n";  // "\n" or "\r\n", as the file's first line break
  bool final_line_ending = true;   // the file ends with a line break
};

// Reads a file. Throws ParseError (also for text that is not valid UTF-8,
// anything after the root value other than comment and blank lines, and
// nesting deeper than kMaxDepth).
Document parse(std::string_view text);

// The file text of a document.
std::string write(const Document& doc);

// The members of a compound root given one at a time, so that a large file
// can be written without building its root first. `at(i)` is called once
// for each i, in order; the member it gives need only last until the next call.
struct RootMembers {
  std::size_t count = 0;
  bool comments = false;  // some member has comment lines before it
  std::function<const Member&(std::size_t)> at;
};

// The file text of `frame` (its line breaks, comments, byte-order mark, and
// its compound root's layout and trailing lines) with `members` in place of
// the root's own. `reserve`: the room to make for the text at once.
std::string write(const Document& frame, const RootMembers& members, std::size_t reserve = 0);

// One value in the file style, as it would stand at indentation depth 0,
// with "\n" line breaks (no line break after it).
std::string write_value(const Value& value);

// The quoted, escaped form the writer uses for a string the file did not
// give: double quotes; \" \\ \n \r \t \b \f escaped; everything else as itself.
std::string quote(std::string_view text);

// True when a key can stand without quotes: letters, digits and ._-+ only
// (ASCII), and not empty.
bool is_bare_key(std::string_view key);

}  // namespace varnel::snbt
