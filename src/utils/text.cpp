/*
 * Classifies, validates, decodes and encodes Unicode text held as UTF-8 bytes. Validation and
 * decoding share one sequence check but differ on surrogates: validation refuses them, decoding
 * accepts them. Trimming, the blank test and prefix cutting step through text with the decoder,
 * which moves forward even on malformed bytes, so their loops end on any input. Nothing here keeps
 * state between calls.
 */
#include "utils/text.h"

namespace varnel::text {

bool is_whitespace(char32_t c) {
  if (c >= 0x09 && c <= 0x0D) return true;
  if (c >= 0x1C && c <= 0x20) return true;
  if (c < 0x80) return false;
  switch (c) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Below 0x80 only letters count, so digits, "_" and "-" do not; from 0x80 up everything but
// whitespace does, punctuation included.
bool is_word_character(char32_t c) {
  return c < 0x80 ? (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') : !is_whitespace(c);
}

namespace {

// Length of the well-formed UTF-8 sequence at s[pos], or 0 when malformed.
// When allow_surrogates is set, ED A0..BF xx (a surrogate) also counts.
std::size_t sequence_length(std::string_view s, std::size_t pos, bool allow_surrogates) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  const std::size_t left = s.size() - pos;
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  // Tests the bound before reading, so a sequence cut off by the end of the text counts as
  // malformed.
  const auto cont = [&](std::size_t i) { return i < left && (b(i) & 0xC0) == 0x80; };
  // C0 and C1 are left out because they could only spell values below 0x80, which take one byte.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;                        // overlong
    if (c == 0xED && b(1) >= 0xA0 && !allow_surrogates) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;  // overlong
    if (c == 0xF4 && b(1) >= 0x90) return 0; // above U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    // Fast path over ASCII runs.
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      ++pos;
      continue;
    }
    std::size_t n = sequence_length(s, pos, false);
    if (n == 0) return false;
    pos += n;
  }
  return true;
}

// Needs pos < s.size(). A malformed byte is returned as its own value and consumes one byte, so
// pos always advances.
char32_t decode_one(std::string_view s, std::size_t& pos) {
  const unsigned char c = static_cast<unsigned char>(s[pos]);
  std::size_t n = sequence_length(s, pos, true);
  if (n <= 1) {
    ++pos;
    return c;
  }
  // Keeps the lead byte's payload bits, then adds six per continuation byte: C3 A9 gives 3, then
  // (3 << 6) | 0x29 = 0xE9.
  char32_t cp = c & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  for (std::size_t i = 1; i < n; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[pos + i]) & 0x3F);
  pos += n;
  return cp;
}

// Surrogates are not refused: they take the three-byte branch, which decode_one reads back but
// is_valid_utf8 rejects. U+20AC becomes E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The result is a view into s, so it lives only as long as that text. For " a b ", begin is 1 and
// end is 4, giving "a b".
std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t next = begin;
    if (!is_whitespace(decode_one(s, next))) break;
    begin = next;
  }
  std::size_t end = begin;
  std::size_t pos = begin;
  // Walk forward remembering the end of the last non-whitespace character.
  while (pos < s.size()) {
    char32_t c = decode_one(s, pos);
    if (!is_whitespace(c)) end = pos;
  }
  return s.substr(begin, end - begin);
}

bool is_blank(std::string_view s) {
  // Same as trim(s).empty(), but stops at the first non-whitespace character.
  std::size_t pos = 0;
  while (pos < s.size())
    if (!is_whitespace(decode_one(s, pos))) return false;
  return true;
}

// Counts code points, not bytes, so a well-formed sequence is never split; a larger n gives the
// whole text.
std::string_view prefix_chars(std::string_view s, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < s.size(); ++i) decode_one(s, pos);
  return s.substr(0, pos);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  // Bytes of multi-byte sequences fall outside A-Z, so they and the length stay unchanged.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace varnel::text
