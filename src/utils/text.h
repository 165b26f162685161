// UTF-8 text helpers shared by every layer: validation, the program's own
// notion of whitespace and trimming, character-counted prefixes, line endings.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace varnel::text {

// The line ending of text files the program writes.
#ifdef _WIN32
inline constexpr std::string_view kLineEnding = "\r\n";
#else
inline constexpr std::string_view kLineEnding = "\n";
#endif

// Exactly these 29 characters are whitespace: U+0009..U+000D, U+001C..U+001F,
// U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F and U+3000. U+200B and U+FEFF are not.
bool is_whitespace(char32_t c);

// Whether c makes a text worth translating: an ASCII letter, or any
// character beyond ASCII that is not whitespace (CJK, accented letters, ...).
bool is_word_character(char32_t c);

// True when s is valid UTF-8 (no overlong forms, no surrogates, <= U+10FFFF).
bool is_valid_utf8(std::string_view s);

// Decodes one character at s[pos], advancing pos. Tolerant: a malformed byte
// (or a generalized-UTF-8 surrogate) decodes as itself / the surrogate value,
// so every input makes progress.
char32_t decode_one(std::string_view s, std::size_t& pos);

// Appends the UTF-8 form of c (surrogates in the generalized three-byte form).
void append_utf8(std::string& out, char32_t c);

// Removes whitespace (as above) at both ends.
std::string_view trim(std::string_view s);

// True when s is empty or consists of whitespace alone.
bool is_blank(std::string_view s);

// The first n characters of s (characters, not bytes).
std::string_view prefix_chars(std::string_view s, std::size_t n);

// ASCII-only lower-casing (enough for file names and fixed phrases).
std::string ascii_lower(std::string_view s);

}  // namespace varnel::text
