// Keeping API keys out of every log line and error text.
//
// A key may appear as it is (a bearer credential, an echo in the server's
// error text) or URL-encoded (the official endpoint's `key` query
// parameter); both forms are replaced by "***".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::ai {

inline constexpr std::string_view kRedacted = "***";

// The texts to hide for these keys: each non-empty key and its URL-encoded
// form, longest first, so that a key that holds another key is replaced as a
// whole.
std::vector<std::string> secret_forms(const std::vector<std::string>& keys);

// text with every occurrence of any of the secrets (in the order given)
// replaced by "***".
std::string redact(std::string_view text, const std::vector<std::string>& secrets);

// The last n characters of s (characters, not bytes): how a key is named in
// the log ("...abcd").
std::string last_chars(std::string_view s, std::size_t n);

}  // namespace varnel::ai
