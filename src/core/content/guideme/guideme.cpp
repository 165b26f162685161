#include "core/content/guideme/guideme.h"

#include "core/format_codes.h"

#include <yaml.h>

#include <algorithm>
#include <functional>
#include <array>
#include <iterator>
#include <memory>
#include <new>

#include "utils/text.h"

namespace varnel::guideme {

namespace {

// ------------------------------------------------------------------ lines ----

// A line of a text: its content and the line break after it ("\n", "\r\n",
// a lone "\r", which the game reads as a line break too, or none at the end).
struct Line {
  std::size_t begin, end;  // the content
  std::size_t next;        // after the line break
};

// The next line at `pos` (pos < text.size()).
Line line_at(std::string_view text, std::size_t pos) {
  const std::size_t end = std::min(text.find_first_of("\r\n", pos), text.size());
  std::size_t next = end;
  if (next < text.size()) next += (text[next] == '\r' && next + 1 < text.size() && text[next + 1] == '\n') ? 2 : 1;
  return {pos, end, next};
}

bool is_blank_line(std::string_view line) { return line.find_first_not_of(" \t") == std::string_view::npos; }

// A line that is "---", perhaps with trailing blanks.
bool is_fence_line(std::string_view line) {
  return line.starts_with("---") && is_blank_line(line.substr(3));
}

// ----------------------------------------------------------- front matter ----

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Whether a text can stand as a plain YAML scalar and be read back as the
// same text (a string): conservative, anything doubtful is quoted.
bool plain_safe(std::string_view t) {
  if (t.empty()) return false;
  std::size_t pos = 0;
  const char32_t first = text::decode_one(t, pos);
  if (text::is_whitespace(first)) return false;
  std::size_t last_pos = t.size();
  while (last_pos > 0 && (static_cast<unsigned char>(t[last_pos - 1]) & 0xC0) == 0x80) --last_pos;
  if (last_pos > 0) --last_pos;
  std::size_t at = last_pos;
  if (text::is_whitespace(text::decode_one(t, at))) return false;
  if (std::string_view("-?:#&*!|>'\"%@`").find(t[0]) != std::string_view::npos) return false;
  // Control characters, and what ends a scalar inside a flow mapping
  // ({title: ...}).
  for (unsigned char c : t)
    if (c < 0x20 || c == 0x7F || c == ',' || c == '[' || c == ']' || c == '{' || c == '}') return false;
  if (t.find(": ") != std::string_view::npos || t.find(" #") != std::string_view::npos || t.back() == ':')
    return false;
  // Numbers, and the words YAML reads as true, false or null.
  if (is_ascii_digit(t[0]) || ((t[0] == '+' || t[0] == '-' || t[0] == '.') && t.size() > 1 && is_ascii_digit(t[1])))
    return false;
  static constexpr std::array<std::string_view, 12> kWords = {"true", "false", "yes", "no", "on", "off",
                                                              "null", "~", "y", "n", ".nan", ".inf"};
  const std::string lower = text::ascii_lower(t);
  return std::find(kWords.begin(), kWords.end(), lower) == kWords.end();
}

std::string double_quoted(std::string_view t) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : t) {
    const unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\x";
          out += hex[c >> 4];
          out += hex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

// The title as a YAML scalar, in the given style where the text allows it.
std::string yaml_scalar(std::string_view t, char style) {
  if (style == 0 && plain_safe(t)) return std::string(t);
  if (style == '\'' && std::none_of(t.begin(), t.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
      })) {
    std::string out = "'";
    for (char c : t) {
      out += c;
      if (c == '\'') out += '\'';
    }
    return out + "'";
  }
  return double_quoted(t);
}

struct ParserDeleter {
  void operator()(yaml_parser_t* p) const {
    yaml_parser_delete(p);
    delete p;
  }
};

// libyaml counts its marks in characters; the page is held as bytes.
class CharOffsets {
 public:
  explicit CharOffsets(std::string_view text) : text_(text) {}
  // The byte offset of character `index` (calls come in increasing order).
  std::size_t byte_of(std::size_t index) {
    while (chars_ < index && bytes_ < text_.size()) {
      text::decode_one(text_, bytes_);
      ++chars_;
    }
    return bytes_;
  }

 private:
  std::string_view text_;
  std::size_t chars_ = 0, bytes_ = 0;
};

// ------------------------------------------------------------------ markup ----

bool is_tag_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_ascii_digit(c) || c == '-' || c == '_' ||
         c == '.' || c == ':';
}
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// HTML elements that never have a closing tag.
bool is_void_element(std::string_view name) {
  static constexpr std::array<std::string_view, 14> kVoid = {"br",  "hr",    "img",  "input",  "meta",  "link",  "wbr",
                                                             "area", "base", "col", "embed", "source", "track", "param"};
  return std::find(kVoid.begin(), kVoid.end(), name) != kVoid.end();
}

// A tag's text with the whitespace outside its quoted values collapsed:
// one space between attributes, none after "<" or "</", around "=" or
// before "/>" and ">".
std::string normalized_tag(std::string_view raw) {
  std::string out;
  char quote = 0;
  int braces = 0;
  bool space = false;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (quote || braces > 0) {
      out += c;
      if (quote && c == quote) quote = 0;
      else if (!quote && c == '{') ++braces;
      else if (!quote && c == '}') --braces;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      space = true;
      continue;
    }
    const bool closes = c == '>' || (c == '/' && i + 1 < raw.size() && raw[i + 1] == '>');
    if (space && !out.empty() && out.back() != '<' && out.back() != '/' && out.back() != '=' && c != '=' && !closes)
      out += ' ';
    space = false;
    out += c;
    if (c == '"' || c == '\'') quote = c;
    else if (c == '{') ++braces;
  }
  return out;
}

enum class TagKind { kOpen, kClose, kSelfClosing };

struct Tag {
  std::string text;  // normalized
  TagKind kind;
  std::string name;
};

Tag make_tag(std::string_view raw) {
  Tag tag{normalized_tag(raw), TagKind::kOpen, {}};
  std::size_t i = 1;
  const bool closing = i < raw.size() && raw[i] == '/';
  if (closing) ++i;
  while (i < raw.size() && (raw[i] == ' ' || raw[i] == '\t' || raw[i] == '\n' || raw[i] == '\r')) ++i;
  const std::size_t name_begin = i;
  while (i < raw.size() && is_tag_name_char(raw[i])) ++i;
  tag.name = std::string(raw.substr(name_begin, i - name_begin));
  if (closing) tag.kind = TagKind::kClose;
  else if (tag.text.ends_with("/>") || is_void_element(tag.name)) tag.kind = TagKind::kSelfClosing;
  return tag;
}

// Reads Markdown line by line and keeps what the lines so far leave open: a
// fenced code block, an HTML comment, a tag whose text goes on, elements
// not closed yet. Collects the tags and link targets it meets outside code.
class MarkupScanner {
 public:
  // A place between lines where a cut changes nothing of the markup.
  bool quiet() const { return !fence_char_ && !in_tag_ && !in_comment_ && open_.empty(); }

  void feed_line(std::string_view line) {
    if (fence_char_) {
      if (closes_fence(line)) fence_char_ = 0;
      return;
    }
    if (!in_tag_ && !in_comment_ && opens_fence(line)) return;
    for (std::size_t i = 0; i < line.size();) i = step(line, i);
    if (in_tag_) tag_ += '\n';
  }

  std::vector<Tag> tags;
  std::vector<std::string> links;

 private:
  // Up to three spaces, then ``` or ~~~ (or longer); a backtick fence's info
  // string holds no backtick.
  bool opens_fence(std::string_view line) {
    std::size_t i = 0;
    while (i < line.size() && i < 3 && line[i] == ' ') ++i;
    if (i >= line.size() || (line[i] != '`' && line[i] != '~')) return false;
    const char c = line[i];
    std::size_t n = 0;
    while (i + n < line.size() && line[i + n] == c) ++n;
    if (n < 3) return false;
    if (c == '`' && line.find('`', i + n) != std::string_view::npos) return false;
    fence_char_ = c;
    fence_len_ = n;
    return true;
  }
  bool closes_fence(std::string_view line) const {
    std::size_t i = 0;
    while (i < line.size() && i < 3 && line[i] == ' ') ++i;
    std::size_t n = 0;
    while (i + n < line.size() && line[i + n] == fence_char_) ++n;
    return n >= fence_len_ && is_blank_line(line.substr(i + n));
  }

  // Handles the character at i; returns where to go on.
  std::size_t step(std::string_view line, std::size_t i) {
    const char c = line[i];
    if (in_comment_) {
      const std::size_t end = line.find("-->", i);
      if (end == std::string_view::npos) return line.size();
      in_comment_ = false;
      return end + 3;
    }
    if (in_tag_) {
      tag_ += c;
      if (quote_) {
        if (c == quote_) quote_ = 0;
      } else if (braces_ > 0) {
        if (c == '{') ++braces_;
        else if (c == '}') --braces_;
      } else if (c == '"' || c == '\'') {
        quote_ = c;
      } else if (c == '{') {
        ++braces_;
      } else if (c == '>') {
        end_tag();
      }
      return i + 1;
    }
    if (c == '\\') return i + 2;  // an escaped character is text
    if (c == '`') {
      // A code span: its text is code, not markup.
      std::size_t n = 0;
      while (i + n < line.size() && line[i + n] == '`') ++n;
      const std::string ticks(n, '`');
      for (std::size_t j = line.find(ticks, i + n); j != std::string_view::npos; j = line.find(ticks, j + n)) {
        std::size_t m = 0;
        while (j + m < line.size() && line[j + m] == '`') ++m;
        if (m == n) return j + n;
        j += m - n;
      }
      return i + n;
    }
    if (c == '<') {
      if (line.compare(i, 4, "<!--") == 0) {
        in_comment_ = true;
        return i + 4;
      }
      const std::size_t k = i + 1 < line.size() && line[i + 1] == '/' ? i + 2 : i + 1;
      if (k < line.size() && is_ascii_letter(line[k])) {
        in_tag_ = true;
        tag_ = "<";
        quote_ = 0;
        braces_ = 0;
        return i + 1;
      }
      return i + 1;
    }
    if (c == ']' && i + 1 < line.size() && line[i + 1] == '(') return read_link(line, i + 2);
    return i + 1;
  }

  void end_tag() {
    in_tag_ = false;
    Tag tag = make_tag(tag_);
    if (tag.kind == TagKind::kOpen) {
      open_.push_back(tag.name);
    } else if (tag.kind == TagKind::kClose) {
      // Closes the innermost element of that name (and whatever was left
      // open inside it); a stray closing tag closes nothing.
      const auto it = std::find(open_.rbegin(), open_.rend(), tag.name);
      if (it != open_.rend()) open_.erase(std::next(it).base(), open_.end());
    }
    tags.push_back(std::move(tag));
  }

  // The target of a link at `i` (after "]("); `)` or a title after blanks ends it.
  std::size_t read_link(std::string_view line, std::size_t i) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t begin = i;
    if (i < line.size() && line[i] == '<') {
      const std::size_t close = line.find('>', i);
      if (close == std::string_view::npos) return begin;
      links.emplace_back(line.substr(i + 1, close - i - 1));
      return close + 1;
    }
    int depth = 0;
    for (; i < line.size(); ++i) {
      const char c = line[i];
      if (c == '\\') {
        ++i;
        continue;
      }
      if (c == '(') ++depth;
      else if (c == ')' && depth-- == 0) break;
      else if ((c == ' ' || c == '\t') && depth == 0) break;
    }
    if (i >= line.size()) return begin;  // not closed on its line: not a link
    links.emplace_back(line.substr(begin, i - begin));
    return i;
  }

  char fence_char_ = 0;
  std::size_t fence_len_ = 0;
  bool in_comment_ = false;
  bool in_tag_ = false;
  char quote_ = 0;
  int braces_ = 0;
  std::string tag_;
  std::vector<std::string> open_;
};

MarkupScanner scan(std::string_view text) {
  MarkupScanner scanner;
  for (std::size_t pos = 0; pos < text.size();) {
    const Line line = line_at(text, pos);
    scanner.feed_line(text.substr(line.begin, line.end - line.begin));
    pos = line.next;
  }
  return scanner;
}

}  // namespace

// ------------------------------------------------------------------- Page ----

Page::Page(std::string text) : text_(std::move(text)) {
  if (!text::is_valid_utf8(text_)) throw PageError("页面不是有效的 UTF-8 文本");
  const std::string_view all = text_;
  if (all.empty()) return;
  const Line first = line_at(all, 0);
  if (!is_fence_line(all.substr(first.begin, first.end - first.begin)) || first.next == first.end) return;
  for (std::size_t pos = first.next; pos < all.size();) {
    const Line line = line_at(all, pos);
    if (is_fence_line(all.substr(line.begin, line.end - line.begin))) {
      front_begin_ = first.next;
      front_end_ = line.begin;
      body_begin_ = line.next;
      break;
    }
    pos = line.next;
  }
  if (body_begin_ == 0) return;

  // The front matter's events: keys (as paths), the title's place and text,
  // and the document's shape for comparing two pages.
  const std::string_view yaml = front_matter();
  std::unique_ptr<yaml_parser_t, ParserDeleter> parser(new yaml_parser_t);
  if (!yaml_parser_initialize(parser.get())) throw std::bad_alloc();
  yaml_parser_set_input_string(parser.get(), reinterpret_cast<const unsigned char*>(yaml.data()), yaml.size());
  CharOffsets offsets(yaml);

  struct Container {
    bool mapping;
    std::string path;
    bool expecting_key = true;  // mappings: the next scalar is a key
    std::string key;            // mappings: the path of the current key
    std::string key_name;       // mappings: the current key itself
  };
  std::vector<Container> stack;
  // The path a value (or container) met now stands at; a mapping's key is
  // taken in first.
  const auto value_path = [&]() -> std::string {
    if (stack.empty()) return "";
    const Container& top = stack.back();
    return top.mapping ? top.key : top.path + "[]";
  };
  const auto value_done = [&] {
    if (!stack.empty() && stack.back().mapping) stack.back().expecting_key = true;
  };
  bool ok = true;
  for (bool done = false; !done;) {
    yaml_event_t event;
    if (!yaml_parser_parse(parser.get(), &event)) {
      ok = false;
      break;
    }
    switch (event.type) {
      case YAML_SCALAR_EVENT: {
        const std::string value(reinterpret_cast<const char*>(event.data.scalar.value), event.data.scalar.length);
        if (!stack.empty() && stack.back().mapping && stack.back().expecting_key) {
          Container& top = stack.back();
          top.key = top.path.empty() ? value : top.path + "." + value;
          top.key_name = value;
          top.expecting_key = false;
          keys_.push_back(top.key);
          structure_.emplace_back(top.key, "key");
          break;
        }
        const std::string path = value_path();
        const auto style = event.data.scalar.style;
        const bool inline_style = style == YAML_PLAIN_SCALAR_STYLE || style == YAML_SINGLE_QUOTED_SCALAR_STYLE ||
                                  style == YAML_DOUBLE_QUOTED_SCALAR_STYLE;
        // A title with an anchor or a tag is left alone: replacing the
        // scalar would drop them.
        const bool bare = event.data.scalar.anchor == nullptr && event.data.scalar.tag == nullptr;
        // "title:" with nothing after it is no text (YAML reads null there).
        const bool empty_null = style == YAML_PLAIN_SCALAR_STYLE && value.empty();
        // navigation.title: the key "title" of the mapping under the top
        // level's key "navigation" (a key may hold dots itself).
        const bool at_title = stack.size() == 2 && stack[0].mapping && stack[0].key_name == "navigation" &&
                              stack[1].mapping && stack[1].key_name == "title";
        if (at_title && !title_ && inline_style && bare && !empty_null) {
          title_ = value;
          title_begin_ = front_begin_ + offsets.byte_of(event.start_mark.index);
          title_end_ = front_begin_ + offsets.byte_of(event.end_mark.index);
          title_style_ = style == YAML_PLAIN_SCALAR_STYLE ? 0 : style == YAML_SINGLE_QUOTED_SCALAR_STYLE ? '\'' : '"';
          structure_.emplace_back(path, "title");
        } else {
          structure_.emplace_back(path, (style == YAML_PLAIN_SCALAR_STYLE ? "plain:" : "quoted:") + value);
        }
        value_done();
        break;
      }
      case YAML_ALIAS_EVENT:
        structure_.emplace_back(value_path(),
                                "*" + std::string(reinterpret_cast<const char*>(event.data.alias.anchor)));
        value_done();
        break;
      case YAML_MAPPING_START_EVENT:
      case YAML_SEQUENCE_START_EVENT: {
        const bool mapping = event.type == YAML_MAPPING_START_EVENT;
        std::string path = value_path();
        structure_.emplace_back(path, mapping ? "{" : "[");
        stack.push_back(Container{mapping, std::move(path), true, {}, {}});
        break;
      }
      case YAML_MAPPING_END_EVENT:
      case YAML_SEQUENCE_END_EVENT:
        structure_.emplace_back(stack.empty() ? "" : stack.back().path,
                                event.type == YAML_MAPPING_END_EVENT ? "}" : "]");
        if (!stack.empty()) stack.pop_back();
        value_done();
        break;
      case YAML_DOCUMENT_END_EVENT:
      case YAML_STREAM_END_EVENT:
        done = true;
        break;
      default:
        break;
    }
    yaml_event_delete(&event);
  }
  if (!ok) {
    // Kept as written; two such pages match only when their YAML is equal.
    title_.reset();
    keys_.clear();
    structure_.assign(1, {"", "invalid:" + std::string(yaml)});
  }
}

std::string_view Page::front_matter() const {
  return std::string_view(text_).substr(front_begin_, front_end_ - front_begin_);
}

std::string Page::translated(const std::optional<std::string>& title, std::string_view body) const {
  const std::string_view all = text_;
  std::string out;
  out.reserve(body_begin_ + body.size() + 64);
  if (title && title_ && *title != *title_) {
    out.append(all.substr(0, title_begin_));
    out.append(yaml_scalar(*title, title_style_));
    out.append(all.substr(title_end_, body_begin_ - title_end_));
  } else {
    out.append(all.substr(0, body_begin_));
  }
  out.append(body);
  return out;
}

// ------------------------------------------------------------------ bodies ----

BodySplit split_body(std::string_view body, std::size_t max_chars) {
  // Blocks: runs of lines between blank lines at which the markup is quiet.
  std::vector<std::pair<std::size_t, std::size_t>> blocks;
  MarkupScanner scanner;
  bool in_block = false;
  std::size_t block_begin = 0, block_end = 0;
  for (std::size_t pos = 0; pos < body.size();) {
    const Line line = line_at(body, pos);
    const std::string_view content = body.substr(line.begin, line.end - line.begin);
    if (is_blank_line(content)) {
      if (in_block && scanner.quiet()) {
        blocks.emplace_back(block_begin, block_end);
        in_block = false;
      }
    } else {
      if (!in_block) block_begin = line.begin;
      in_block = true;
      block_end = line.end;
    }
    scanner.feed_line(content);
    pos = line.next;
  }
  if (in_block) blocks.emplace_back(block_begin, block_end);

  BodySplit split;
  if (blocks.empty()) {
    split.gaps.emplace_back(body);
    return split;
  }
  // Characters before each block's start and end, counted in one pass.
  std::vector<std::size_t> chars_at_begin(blocks.size()), chars_at_end(blocks.size());
  {
    std::size_t chars = 0, pos = 0;
    const auto count_to = [&](std::size_t offset) {
      for (; pos < offset; ++pos)
        if ((static_cast<unsigned char>(body[pos]) & 0xC0) != 0x80) ++chars;
      return chars;
    };
    for (std::size_t b = 0; b < blocks.size(); ++b) {
      chars_at_begin[b] = count_to(blocks[b].first);
      chars_at_end[b] = count_to(blocks[b].second);
    }
  }
  std::size_t gap_begin = 0;
  for (std::size_t first = 0; first < blocks.size();) {
    std::size_t last = first;
    while (last + 1 < blocks.size() &&
           (max_chars == 0 || chars_at_end[last + 1] - chars_at_begin[first] <= max_chars))
      ++last;
    split.gaps.emplace_back(body.substr(gap_begin, blocks[first].first - gap_begin));
    split.parts.emplace_back(body.substr(blocks[first].first, blocks[last].second - blocks[first].first));
    gap_begin = blocks[last].second;
    first = last + 1;
  }
  split.gaps.emplace_back(body.substr(gap_begin));
  return split;
}

std::string join_body(const BodySplit& split, const std::vector<std::string>& parts) {
  if (parts.size() != split.parts.size() || split.gaps.size() != split.parts.size() + 1)
    throw std::invalid_argument("译文段数与原文不符");
  std::string out = split.gaps.front();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    out += parts[i];
    out += split.gaps[i + 1];
  }
  return out;
}

// ------------------------------------------------------------------ checks ----

std::vector<std::string> tags(std::string_view text) {
  std::vector<std::string> out;
  for (Tag& tag : scan(text).tags) out.push_back(std::move(tag.text));
  return out;
}

std::vector<std::string> link_targets(std::string_view text) { return scan(text).links; }

namespace {

// The tags and links of two texts compared: self-closing tags and link
// targets as multisets, opening and closing tags in order. Each link target
// is first put through `link` (as it is, or resolved against its page).
std::optional<std::string> markup_difference(std::string_view english, std::string_view translation,
                                             const std::function<std::string(const std::string&)>& link) {
  const MarkupScanner en = scan(english), tr = scan(translation);
  const auto split = [&link](const MarkupScanner& m, std::vector<std::string>& single,
                             std::vector<std::string>& paired, std::vector<std::string>& links) {
    for (const Tag& t : m.tags) (t.kind == TagKind::kSelfClosing ? single : paired).push_back(t.text);
    for (const std::string& l : m.links) links.push_back(link(l));
  };
  std::vector<std::string> en_single, en_paired, en_links, tr_single, tr_paired, tr_links;
  split(en, en_single, en_paired, en_links);
  split(tr, tr_single, tr_paired, tr_links);
  CodeDifferences d;
  d.compare("标签", en_single, tr_single, false);
  d.compare("成对标签", en_paired, tr_paired, true);
  d.compare("链接目标", en_links, tr_links, false);
  return d.text();
}

}  // namespace

std::optional<std::string> format_difference(std::string_view english, std::string_view translation) {
  return markup_difference(english, translation, [](const std::string& l) { return l; });
}

std::optional<std::string> page_format_difference(const Page& english, const Page& translation) {
  CodeDifferences d;
  d.compare("front matter 键", english.front_matter_keys(), translation.front_matter_keys(), true);
  d.add(format_difference(english.title().value_or(""), translation.title().value_or("")));
  d.add(format_difference(english.body(), translation.body()));
  return d.text();
}

std::string resolved_link(std::string_view target, std::string_view page_path) {
  // A resource id ("ae2:charger.md"), a URL or an absolute path names its
  // page the same way from anywhere.
  if (target.empty() || target.find(':') != std::string_view::npos || target.front() == '/') return std::string(target);
  const std::size_t hash = target.find('#');
  const std::string_view path = target.substr(0, hash);
  const std::string_view anchor = hash == std::string_view::npos ? std::string_view() : target.substr(hash);
  if (path.empty()) return std::string(target);  // "#anchor": this page
  std::vector<std::string_view> segments;
  const std::size_t slash = page_path.rfind('/');
  std::string_view folder = slash == std::string_view::npos ? std::string_view() : page_path.substr(0, slash);
  const auto add = [&segments](std::string_view part) {
    std::size_t start = 0;
    while (start <= part.size()) {
      std::size_t end = part.find('/', start);
      if (end == std::string_view::npos) end = part.size();
      const std::string_view seg = part.substr(start, end - start);
      if (seg == "..") {
        if (!segments.empty() && segments.back() != "..") segments.pop_back();
        else segments.push_back(seg);  // above the guide folder: kept, so it still differs
      } else if (!seg.empty() && seg != ".") {
        segments.push_back(seg);
      }
      start = end + 1;
    }
  };
  if (!folder.empty()) add(folder);
  add(path);
  std::string out;
  for (std::string_view seg : segments) {
    if (!out.empty()) out += '/';
    out += seg;
  }
  return out + std::string(anchor);
}

std::optional<std::string> stale_reason(const Page& english, const Page& chinese, std::string_view page_path) {
  const auto& en = english.structure_;
  const auto& zh = chinese.structure_;
  for (std::size_t i = 0; i < std::max(en.size(), zh.size()); ++i) {
    if (i < en.size() && i < zh.size() && en[i] == zh[i]) continue;
    const std::string& path = i < en.size() ? en[i].first : zh[i].first;
    return "front matter 的 " + (path.empty() ? std::string("(顶层)") : path) + " 不同";
  }
  if (english.title().has_value() != chinese.title().has_value()) return "front matter 的 navigation.title 不同";
  CodeDifferences d;
  d.add(format_difference(english.title().value_or(""), chinese.title().value_or("")));
  // A translator may spell a link another way that leads to the same page
  // ("./a.md" for "a.md", "../items/a.md" from items/): the pages linked to
  // are compared, not the spellings.
  d.add(markup_difference(english.body(), chinese.body(),
                          [page_path](const std::string& l) { return resolved_link(l, page_path); }));
  return d.text();
}

}  // namespace varnel::guideme
