// GuideME guide pages: Markdown files with YAML front matter and MDX-like
// tags, as AE2 and its add-ons ship them. A page is read into the parts a
// player reads (the front matter's navigation title and the Markdown body)
// and written back with those parts translated and everything else exactly
// as it was; long bodies are cut into parts at blank lines for translation
// and joined again; checks tell whether a translation kept every tag, link
// target and front-matter key.
//
// Where a guide lives (assets/<ns>/<root>/**.md): see classify_book_entry in
// core/books.h.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnel::guideme {

// A page that cannot be read as text (not valid UTF-8).
class PageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A page, held as its text with the places of what a player reads.
//
// Front matter: the page starts with a line "---" and the YAML up to the
// next line "---" (either line ending). Only navigation.title is read by a
// player; every other key, comment and the YAML's layout are kept as
// written. A page without front matter (no opening line, no closing line)
// is all body.
class Page {
 public:
  // Throws PageError when the text is not valid UTF-8. Front matter that is
  // not valid YAML leaves the title unknown (the page is still read; its body
  // is what a player reads).
  explicit Page(std::string text);

  const std::string& text() const { return text_; }
  bool has_front_matter() const { return body_begin_ > 0; }
  // The YAML between the two "---" lines.
  std::string_view front_matter() const;
  // navigation.title as the YAML gives it (escapes decoded); nothing when
  // the page has none, or one written as a block scalar (| or >).
  const std::optional<std::string>& title() const { return title_; }
  // Everything after the closing "---" line (the whole text without front matter).
  std::string_view body() const { return std::string_view(text_).substr(body_begin_); }
  // The front matter's keys as dotted paths in document order
  // ("navigation", "navigation.title", "item_ids", "list[].key").
  const std::vector<std::string>& front_matter_keys() const { return keys_; }

  // The page with its title (when given and the page has one) and its body
  // replaced. The title is written in the quoting style it had, or in double
  // quotes when the text could not stand in that style.
  std::string translated(const std::optional<std::string>& title, std::string_view body) const;

 private:
  std::string text_;
  std::size_t front_begin_ = 0, front_end_ = 0;  // the YAML's bytes in text_
  std::size_t body_begin_ = 0;
  std::optional<std::string> title_;
  std::size_t title_begin_ = 0, title_end_ = 0;  // the title scalar's bytes, quotes included
  char title_style_ = 0;                          // 0 plain, '\'' or '"'
  std::vector<std::string> keys_;
  // The front matter's events (container starts and ends, keys, values with
  // their quoting) with the path each stands at, the title's text left out:
  // two pages whose front matter differs only in the title have equal lists.
  std::vector<std::pair<std::string, std::string>> structure_;

  friend std::optional<std::string> stale_reason(const Page& english, const Page& chinese,
                                                 std::string_view page_path);
};

// A body cut into parts at blank lines, for sending in pieces: joining the
// parts with the gaps between them gives the body back exactly.
struct BodySplit {
  std::vector<std::string> parts;  // none of them empty
  // gaps.size() == parts.size() + 1: before the first part (leading blank
  // lines), between each two (the blank lines between them, with the line
  // break that ends the part before), after the last (its line break and
  // trailing blank lines).
  std::vector<std::string> gaps;
};

// Cuts a body at blank lines into parts of at most `max_chars` characters
// (Unicode scalar values; 0: no bound), filling each part with as many
// whole blocks as fit. Never cuts inside a fenced code block, an HTML
// comment, a tag whose text spans lines or an element between its opening
// and closing tag (<GameScene> ... </GameScene>). A block longer than the
// bound is a part of its own. A body of blank lines alone has no part.
BodySplit split_body(std::string_view body, std::size_t max_chars);

// The body again from (translated) parts, one per part of `split`.
std::string join_body(const BodySplit& split, const std::vector<std::string>& parts);

// The tags of a text (outside fenced code blocks), whitespace inside each
// collapsed: <ItemLink id="x"/>, <GameScene zoom="4">, </GameScene>.
std::vector<std::string> tags(std::string_view text);
// The targets of its links and images, "[text](target)": "cables.md",
// "../assets/a.png", "page.md#anchor".
std::vector<std::string> link_targets(std::string_view text);

// What a translation of a body part or a title lost or changed: its
// self-closing tags and its link targets as multisets, its opening and
// closing tags in order (so elements stay nested as they were), with their
// attributes unchanged. Nothing when it kept them all.
std::optional<std::string> format_difference(std::string_view english, std::string_view translation);

// The same for whole pages, together with the front matter's keys.
std::optional<std::string> page_format_difference(const Page& english, const Page& translation);

// Where a link of the page at `page_path` (below the guide folder,
// "items/charger.md") leads: a relative target resolved against the page's
// folder ("../items/a.md#x" -> "items/a.md#x", "./b.md" -> "items/b.md");
// resource ids ("ae2:a.md"), URLs and absolute paths as they are.
std::string resolved_link(std::string_view target, std::string_view page_path);

// Why a Chinese page made for some version of the guide does not fit the
// current English page at `page_path`; nothing when it fits: its front
// matter must equal the English one but for the title's text, its tags must
// pass format_difference, and its links must lead to the same pages
// (resolved_link), however they are spelled.
std::optional<std::string> stale_reason(const Page& english, const Page& chinese, std::string_view page_path = {});

}  // namespace varnel::guideme
