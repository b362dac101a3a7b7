#pragma once
// base64 in the two alphabets the system uses: the standard one with padding
// and the URL-safe one without. Decoding is strict and canonical: no white
// space, exact padding, and the unused trailing bits must be zero, so every
// byte string has exactly one accepted text.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#include <expected>

namespace halvern::base {

enum class Base64Error {
    InvalidCharacter,  // a byte outside the alphabet (white space included)
    InvalidLength,     // a length no encoding produces
    InvalidPadding,    // missing, misplaced or superfluous "="
    TrailingBits,      // the last character carries bits that are not zero
};

[[nodiscard]] std::string_view describe(Base64Error e);

[[nodiscard]] std::string base64_encode(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::string base64url_encode(std::span<const std::uint8_t> bytes);

[[nodiscard]] std::expected<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text);
[[nodiscard]] std::expected<std::vector<std::uint8_t>, Base64Error> base64url_decode(std::string_view text);

inline std::string base64_encode(std::string_view bytes) {
    return base64_encode({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}
inline std::string base64url_encode(std::string_view bytes) {
    return base64url_encode({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

}  // namespace halvern::base
