// Strict JSON (RFC 8259) values that keep object members in document order.
//
// Objects are insertion-ordered maps with a hash index, so a lookup costs O(1)
// even for language tables with hundreds of thousands of keys. Numbers keep
// their original text, so a value read from a file is written back unchanged.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace varnel {

// Storage for many short texts that are copied in once and never move, so
// views of them stay valid for the arena's life: a table keeps its keys here
// rather than in one heap string each, which for the hundreds of thousands
// of short keys of a large modpack would cost more than the keys themselves.
class TextArena {
 public:
  TextArena() = default;
  TextArena(TextArena&& other) noexcept { *this = std::move(other); }
  TextArena& operator=(TextArena&& other) noexcept {
    if (this != &other) {
      chunks_ = std::move(other.chunks_);
      other.chunks_.clear();
      next_ = std::exchange(other.next_, nullptr);
      left_ = std::exchange(other.left_, 0);
      stored_ = std::exchange(other.stored_, 0);
    }
    return *this;
  }
  TextArena(const TextArena&) = delete;
  TextArena& operator=(const TextArena&) = delete;

  // A copy of s held by the arena.
  std::string_view copy(std::string_view s) {
    if (s.size() > left_) add_chunk(s.size());
    char* at = next_;
    if (!s.empty()) std::memcpy(at, s.data(), s.size());
    next_ += s.size();
    left_ -= s.size();
    stored_ += s.size();
    return {at, s.size()};
  }
  // Frees every copy.
  void clear() { *this = TextArena(); }

 private:
  void add_chunk(std::size_t at_least);

  std::vector<std::unique_ptr<char[]>> chunks_;
  char* next_ = nullptr;
  std::size_t left_ = 0;    // free bytes at next_
  std::size_t stored_ = 0;  // bytes copied in so far; sizes the next chunk
};

// Insertion-ordered map from text to V. Storing an existing key replaces its
// value in place; a new key is appended. Lookups are hashed.
//
// Keys are copied once into the map's own arena; the index is an
// open-addressing table of entry positions beside a 32-bit hash per entry,
// so building a 100,000-key language table costs one hash and no allocation
// per key.
template <class V>
class OrderedMap {
 public:
  // A key is a view of the map's own copy, valid as long as the map (moves
  // included; a copy of the map holds copies).
  using Entry = std::pair<std::string_view, V>;
  using iterator = typename std::vector<Entry>::iterator;
  using const_iterator = typename std::vector<Entry>::const_iterator;

  OrderedMap() = default;
  OrderedMap(std::initializer_list<Entry> init) {
    for (const auto& e : init) set(e.first, e.second);
  }
  OrderedMap(const OrderedMap& other) : hashes_(other.hashes_), slots_(other.slots_) {
    entries_.reserve(other.entries_.size());
    for (const Entry& e : other.entries_) entries_.emplace_back(keys_.copy(e.first), e.second);
  }
  OrderedMap& operator=(const OrderedMap& other) {
    if (this != &other) *this = OrderedMap(other);
    return *this;
  }
  OrderedMap(OrderedMap&&) noexcept = default;
  OrderedMap& operator=(OrderedMap&&) noexcept = default;

  // Stores value under key (copying the key when it is new); returns a
  // reference to the stored value.
  V& set(std::string_view key, V value) { return store(key, hash_of(key), std::move(value)); }

  // The value under key, appended default-constructed when missing.
  V& operator[](std::string_view key) {
    if (V* v = find(key)) return *v;
    return set(key, V{});
  }

  V* find(std::string_view key) { return entries_.empty() ? nullptr : find(key, hash_of(key)); }
  const V* find(std::string_view key) const { return entries_.empty() ? nullptr : find(key, hash_of(key)); }
  bool contains(std::string_view key) const { return find(key) != nullptr; }

  // The same lookups with the key's hash already known, e.g. taken from
  // another map by hash_at(): tables keyed alike then hash each key once.
  V* find(std::string_view key, std::uint32_t hash) {
    if (entries_.empty()) return nullptr;
    std::size_t slot = probe(key, hash);
    return slots_[slot] == kEmpty ? nullptr : &entries_[slots_[slot]].second;
  }
  const V* find(std::string_view key, std::uint32_t hash) const {
    if (entries_.empty()) return nullptr;
    std::size_t slot = probe(key, hash);
    return slots_[slot] == kEmpty ? nullptr : &entries_[slots_[slot]].second;
  }
  // The place of the key's entry (as entry(i) takes it), or size() when absent.
  std::size_t index_of(std::string_view key) const {
    if (entries_.empty()) return 0;
    const std::size_t slot = probe(key, hash_of(key));
    return slots_[slot] == kEmpty ? entries_.size() : slots_[slot];
  }
  // The hash of the i-th entry's key, as find(key, hash) expects it.
  std::uint32_t hash_at(std::size_t i) const { return hashes_[i]; }
  // The hash find(key, hash) expects for key.
  static std::uint32_t hash_of(std::string_view key) {
    // The low half of the library's hash: enough to spread any table that
    // fits in memory, and the key itself is compared on a match.
    return static_cast<std::uint32_t>(std::hash<std::string_view>{}(key));
  }

  // Throws std::out_of_range when the key is missing.
  const V& at(std::string_view key) const {
    if (const V* v = find(key)) return *v;
    throw std::out_of_range("缺少键: " + std::string(key));
  }
  V& at(std::string_view key) {
    if (V* v = find(key)) return *v;
    throw std::out_of_range("缺少键: " + std::string(key));
  }

  // Removes key, keeping the order of the others. Linear; meant for rare edits.
  bool erase(std::string_view key) {
    if (!contains(key)) return false;
    std::size_t pos = 0;
    while (entries_[pos].first != key) ++pos;
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(pos));
    hashes_.erase(hashes_.begin() + static_cast<std::ptrdiff_t>(pos));
    rebuild(slots_.size());
    return true;
  }

  // Stores every entry of `from` in its order, as set() would one by one,
  // moving keys and values and reusing their hashes; `from` ends empty.
  void merge(OrderedMap&& from) {
    if (entries_.empty() && entries_.capacity() < from.entries_.size()) {
      *this = std::move(from);
    } else {
      reserve_more(from.entries_.size());
      for (std::size_t i = 0; i < from.entries_.size(); ++i)
        store(from.entries_[i].first, from.hashes_[i], std::move(from.entries_[i].second));
    }
    from.clear();
  }

  // Room for `extra` more entries; grows at least geometrically, so that
  // many merges into one table stay linear.
  void reserve_more(std::size_t extra) {
    const std::size_t needed = entries_.size() + extra;
    if (needed > entries_.capacity()) reserve(std::max(needed, entries_.capacity() * 2));
  }

  void reserve(std::size_t n) {
    entries_.reserve(n);
    hashes_.reserve(n);
    if (capacity_for(n) > slots_.size()) rebuild(capacity_for(n));
  }
  void clear() {
    entries_.clear();
    hashes_.clear();
    slots_.clear();
    keys_.clear();
  }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  const Entry& entry(std::size_t i) const { return entries_[i]; }

  // Equal when both hold the same keys with equal values in the same order.
  bool operator==(const OrderedMap& other) const { return entries_ == other.entries_; }

 private:
  static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;

  // Slots are kept at most half full; always a power of two (at least 8).
  static std::size_t capacity_for(std::size_t n) {
    std::size_t cap = 8;
    while (cap < n * 2) cap *= 2;
    return cap;
  }

  // Replaces the value of an existing key, or appends a copy of key only
  // when it is new.
  V& store(std::string_view key, std::uint32_t h, V value) {
    const std::size_t slot = probe(key, h);
    if (slots_[slot] != kEmpty) {
      V& stored = entries_[slots_[slot]].second;
      stored = std::move(value);
      return stored;
    }
    return append(slot, h, keys_.copy(key), std::move(value));
  }

  // The slot holding key, or the empty slot where it would go.
  std::size_t probe(std::string_view key, std::uint32_t h) const {
    if (slots_.empty()) const_cast<OrderedMap*>(this)->rebuild(8);
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = h & mask;
    for (;;) {
      const std::uint32_t pos = slots_[i];
      if (pos == kEmpty) return i;
      if (hashes_[pos] == h && entries_[pos].first == key) return i;
      i = (i + 1) & mask;
    }
  }

  V& append(std::size_t slot, std::uint32_t h, std::string_view key, V&& value) {
    const auto pos = static_cast<std::uint32_t>(entries_.size());
    entries_.emplace_back(key, std::move(value));
    hashes_.push_back(h);
    slots_[slot] = pos;
    if (entries_.size() * 2 > slots_.size()) rebuild(slots_.size() * 2);
    return entries_[pos].second;
  }

  void rebuild(std::size_t capacity) {
    slots_.assign(capacity, kEmpty);
    const std::size_t mask = capacity - 1;
    for (std::size_t pos = 0; pos < entries_.size(); ++pos) {
      std::size_t i = hashes_[pos] & mask;
      while (slots_[i] != kEmpty) i = (i + 1) & mask;
      slots_[i] = static_cast<std::uint32_t>(pos);
    }
  }

  TextArena keys_;                    // the bytes of every key
  std::vector<Entry> entries_;
  std::vector<std::uint32_t> hashes_;  // hash of each entry's key, by position
  std::vector<std::uint32_t> slots_;  // open-addressing index of positions
};

namespace json {

class Value;
using Array = std::vector<Value>;
using Object = OrderedMap<Value>;

// A JSON number, kept as the exact text it was read from (or made from).
struct Number {
  std::string text;
  bool operator==(const Number&) const = default;
};

// Holds a container on the heap so that a Value stays small (language tables
// hold hundreds of thousands of values, nearly all strings). Copies are deep;
// a moved-from box reads as empty.
template <class T>
class Box {
 public:
  Box() = default;
  explicit Box(T value) : ptr_(std::make_unique<T>(std::move(value))) {}
  Box(const Box& other) : ptr_(other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& other) {
    if (this != &other) ptr_ = other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr;
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;

  const T& get() const {
    static const T empty{};
    return ptr_ ? *ptr_ : empty;
  }
  T& get() {
    if (!ptr_) ptr_ = std::make_unique<T>();
    return *ptr_;
  }
  bool operator==(const Box& other) const { return get() == other.get(); }

 private:
  std::unique_ptr<T> ptr_;
};

class Value {
 public:
  using Data = std::variant<std::nullptr_t, bool, Number, std::string, Box<Array>, Box<Object>>;

  Value() : data_(nullptr) {}
  Value(std::nullptr_t) : data_(nullptr) {}
  Value(bool b) : data_(b) {}
  Value(int i) : data_(Number{std::to_string(i)}) {}
  Value(long i) : data_(Number{std::to_string(i)}) {}
  Value(long long i) : data_(Number{std::to_string(i)}) {}
  Value(unsigned i) : data_(Number{std::to_string(i)}) {}
  Value(unsigned long i) : data_(Number{std::to_string(i)}) {}
  Value(unsigned long long i) : data_(Number{std::to_string(i)}) {}
  Value(double d);
  Value(Number n) : data_(std::move(n)) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(Array a) : data_(Box<Array>(std::move(a))) {}
  Value(Object o) : data_(Box<Object>(std::move(o))) {}

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(data_); }
  bool is_bool() const { return std::holds_alternative<bool>(data_); }
  bool is_number() const { return std::holds_alternative<Number>(data_); }
  bool is_string() const { return std::holds_alternative<std::string>(data_); }
  bool is_array() const { return std::holds_alternative<Box<Array>>(data_); }
  bool is_object() const { return std::holds_alternative<Box<Object>>(data_); }

  // Accessors throw std::bad_variant_access on a kind mismatch.
  bool as_bool() const { return std::get<bool>(data_); }
  const Number& as_number() const { return std::get<Number>(data_); }
  const std::string& as_string() const { return std::get<std::string>(data_); }
  std::string& as_string() { return std::get<std::string>(data_); }
  const Array& as_array() const { return std::get<Box<Array>>(data_).get(); }
  Array& as_array() { return std::get<Box<Array>>(data_).get(); }
  const Object& as_object() const { return std::get<Box<Object>>(data_).get(); }
  Object& as_object() { return std::get<Box<Object>>(data_).get(); }

  // Pointers that are null on a kind mismatch.
  const std::string* if_string() const { return std::get_if<std::string>(&data_); }
  const Array* if_array() const {
    const auto* b = std::get_if<Box<Array>>(&data_);
    return b ? &b->get() : nullptr;
  }
  const Object* if_object() const {
    const auto* b = std::get_if<Box<Object>>(&data_);
    return b ? &b->get() : nullptr;
  }
  Object* if_object() {
    auto* b = std::get_if<Box<Object>>(&data_);
    return b ? &b->get() : nullptr;
  }

  // A number that is a whole value (such as 15, 15.0 or 1.5e1) as an integer.
  std::optional<long long> as_integer() const;
  // Any number as a double.
  std::optional<double> as_double() const;

  // Empty in JSON terms: null, false, zero, "", [] or {}.
  bool is_json_empty() const;

  const Data& data() const { return data_; }
  bool operator==(const Value& other) const { return data_ == other.data_; }

 private:
  Data data_;
};

// Thrown by parse(); the message says what is wrong and where.
class ParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Thrown by the writers for text that cannot be encoded as UTF-8
// (a string holding a lone surrogate read from a \u escape).
class EncodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Decides which members of the top-level object parse() keeps, e.g. the few
// keys of a large language file that a run can use. A member it refuses is
// read and checked like any other (so the same texts fail, with the same
// errors), then dropped. The name keep() sees is a view of the parsed text
// itself when it holds no escape (valid as long as the text), else of a
// decoded copy valid only during the call.
class MemberFilter {
 public:
  virtual ~MemberFilter() = default;
  virtual bool keep(std::string_view name) = 0;
};

// Parses one JSON value, strictly: invalid UTF-8, control characters inside
// strings, anything but JSON whitespace after the value, and a byte-order
// mark all fail. Repeated member names: the later value replaces the earlier
// one at the earlier position. A lone-surrogate \u escape is held in the
// string in the generalized UTF-8 form (three bytes ED A0..BF xx), which the
// writers refuse (or escape, see SurrogatePolicy).
Value parse(std::string_view text, MemberFilter* top_level = nullptr);

// A place in a text: line (counted by line feeds) and column (in
// characters), both from 1.
struct TextPosition {
  std::size_t line = 1;
  std::size_t column = 1;
  bool operator==(const TextPosition&) const = default;
};
TextPosition text_position(std::string_view text, std::size_t byte_offset);

struct LenientParse {
  Value value;
  // Where the text first leaves strict JSON; nothing when it is strict JSON.
  std::optional<TextPosition> first_lenient;
};

// Parses one JSON value the way lenient game-style readers do. Beyond strict
// JSON it takes "//" and "#" line comments and "/* */" block comments
// wherever whitespace may stand; names and values in single quotes (where
// \' is an escape) or unquoted (an unquoted true, false, null or number is
// that value, any other unquoted run a text); "=" or "=>" between name and
// value; ";" between members; one trailing "," or ";" before "}". Still
// refused: text after the value, an unterminated string or comment, invalid
// UTF-8, and everything else strict reading refuses. Members, repeated names
// and value types behave as in parse(). Throws ParseError.
LenientParse parse_lenient(std::string_view text, MemberFilter* top_level = nullptr);

enum class SurrogatePolicy {
  kFail,    // throw EncodeError (files must be valid UTF-8)
  kEscape,  // write the lone surrogate as a \udxxx escape
};

// Appends s as a JSON string literal: quote and backslash escaped, \b \f \n
// \r \t, other characters below U+0020 as \u00xx (lower-case hex), every
// other character (non-ASCII, U+007F, U+2028, U+2029) as itself.
void append_quoted(std::string& out, std::string_view s,
                   SurrogatePolicy policy = SurrogatePolicy::kFail);
std::string quoted(std::string_view s, SurrogatePolicy policy = SurrogatePolicy::kFail);

// The pretty text form used for every JSON file the program writes: four
// spaces per level (or `indent`), one member per line, "{}" / "[]" for empty
// containers, `eol` between lines and none after the last brace.
std::string to_pretty_text(const Value& v, std::string_view eol, int indent = 4);

// Compact single-line form (no spaces), e.g. for request bodies.
std::string to_compact_text(const Value& v, SurrogatePolicy policy = SurrogatePolicy::kFail);

}  // namespace json
}  // namespace varnel
