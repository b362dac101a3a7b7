#pragma once
// Reading the ids and public keys that viewers and the backend send. A
// 16-byte id (a grant token, a party id, a ground id) is 22 characters of
// canonical unpadded base64url; a device public key is the 91-byte P-256
// SubjectPublicKeyInfo, 122 such characters.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>


namespace halvern::core::agent_text {

struct ParsedId {
    enum class Kind : std::uint8_t { None, Bytes, Invalid };
    Kind kind = Kind::None;
    std::array<std::uint8_t, 16> bytes{};
    friend bool operator==(const ParsedId&, const ParsedId&) = default;
};

// None for the empty text, the 16 bytes, or invalid (another length, a
// character outside the alphabet, padding, trailing bits that are not zero).
[[nodiscard]] ParsedId parse_key_id(std::string_view text);

}  // namespace halvern::core::agent_text
