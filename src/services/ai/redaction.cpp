/*
 * Builds the list of texts to hide from a set of keys and replaces them in a string. redact works
 * through its list in order, so it depends on the longest-first order that secret_forms sets up.
 * last_chars stands apart and cuts by character starts.
 */
#include "services/ai/redaction.h"

#include <algorithm>

#include "utils/text.h"

namespace varnel::ai {

namespace {

// Every byte outside the URL-unreserved set as %XX, the form a key takes in a query.
std::string percent_encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps c >> 4 within 0 to 15 for bytes above 0x7F; "/" (0x2F) becomes "%2F".
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> secret_forms(const std::vector<std::string>& keys) {
  std::vector<std::string> out;
  for (const std::string& k : keys) {
    // An empty text would match at each position and keep redact's loop from ending.
    if (k.empty()) continue;
    out.push_back(k);
    std::string encoded = percent_encode(k);
    if (encoded != k) out.push_back(std::move(encoded));
  }
  // Breaking size ties by text puts equal strings side by side, which std::unique needs.
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string redact(std::string_view text, const std::vector<std::string>& secrets) {
  std::string out(text);
  for (const std::string& secret : secrets) {
    std::size_t pos = 0;
    while ((pos = out.find(secret, pos)) != std::string::npos) {
      out.replace(pos, secret.size(), kRedacted);
      pos += kRedacted.size();
    }
  }
  return out;
}

std::string last_chars(std::string_view s, std::size_t n) {
  std::vector<std::size_t> starts;
  std::size_t pos = 0;
  while (pos < s.size()) {
    starts.push_back(pos);
    text::decode_one(s, pos);
  }
  // With characters starting at bytes 0, 1 and 4, n = 2 cuts at byte 1.
  if (starts.size() <= n) return std::string(s);
  return std::string(s.substr(starts[starts.size() - n]));
}

}  // namespace varnel::ai
