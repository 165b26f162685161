// SHA-256 (FIPS 180-4) of a byte string, for telling whether a file still
// holds what the program wrote into it. Kept here rather than taken from a
// crypto library so every platform build (the Windows one uses the system's
// TLS, not OpenSSL) has the same few lines.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace varnel {

std::array<std::uint8_t, 32> sha256(std::string_view bytes);
// The digest as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace varnel
