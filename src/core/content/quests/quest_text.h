// The lines of quest book texts: which part of a line goes to the
// translator, how its translation is put back, and how a translation is
// checked against the line's format codes.
//
// A quest text line is one of:
//   - blank (empty or white space alone): kept, never sent;
//   - a command: the whole line is one {...}, such as {@pagebreak},
//     {image:ns:path width:100 height:100 align:center}, {open_url:...} or a
//     {key} reference to a language key: kept, never sent;
//   - raw JSON text: a line that starts with "[" or "{" and reads as JSON,
//     however it is spaced. Only its texts are sent: the string values of
//     "text" members anywhere, the plain strings that stand as components in
//     the top-level array or in an "extra" or "with" array, and the text a
//     show_text hover event shows (its "value" or "contents"). The JSON is
//     otherwise kept as it was, byte for byte;
//   - plain text: the line itself is sent.
// Texts are sent without the white space around them, which is put back
// around the translation. A text with nothing to translate (only format
// codes, references, digits, punctuation and white space) is not sent.
//
// Inside texts: & colour and style codes (&a, &l, &r, &#RRGGBB; \& is a
// literal &), § codes, {key} references, and line breaks (real ones and
// the two characters \n).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::quest_text {

enum class LineKind { kBlank, kCommand, kJson, kText };

LineKind classify(std::string_view line);

// The line is a reference to a language key and nothing else
// ("{atm9.quest.intro.title}"): the quest mod shows that key's text, which
// the language files give in every language.
bool is_key_reference(std::string_view line);

// The texts of the line that go to the translator, in order.
std::vector<std::string> texts_to_send(std::string_view line);

// The line with the translations of its texts put in: `translations` holds
// one text for each that texts_to_send gives, in the same order. Throws
// std::invalid_argument when the counts differ.
std::string put_back(std::string_view line, const std::vector<std::string>& translations);

// A JSON line's texts as whole string values (the white space around them
// included), in the order texts_to_send gives them; empty for other lines.
std::vector<std::string> json_values(std::string_view line);

// A JSON line whose texts are references to language keys, one key for each
// text texts_to_send gives, in order: a "text" member becomes a "translate"
// member, a plain string component a {"translate": key} component; the rest
// of the line is kept byte for byte. Throws std::invalid_argument when the
// line is no JSON line or the counts differ.
std::string json_with_keys(std::string_view line, const std::vector<std::string>& keys);

// What differs between the format codes of a text and its translation, as a
// short description (in Chinese); nothing when they agree. Compared: & codes
// as a multiset (Chinese word order may move a coloured word, but no code may
// be lost or added), § codes in order, {...} references as a multiset, the
// number of \n escapes and the number of real line breaks.
std::optional<std::string> format_difference(std::string_view english, std::string_view translation);

// True when the text holds something to translate: a letter outside the
// format codes and references.
bool has_text_to_translate(std::string_view text);

}  // namespace varnel::quest_text
