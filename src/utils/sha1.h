// SHA-1 (FIPS 180-4) of a byte string. The game's launchers name the files
// of their asset store by SHA-1; a file whose bytes do not give its name is
// not used. (Not for any security purpose: it only tells a damaged or
// replaced file from the one the launcher downloaded.)
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace varnel {

std::array<std::uint8_t, 20> sha1(std::string_view bytes);
// The digest as 40 lower-case hexadecimal digits.
std::string sha1_hex(std::string_view bytes);

}  // namespace varnel
