#pragma once
// The id of a viewer device key: its text (43 characters of unpadded
// base64url) and the 32 bytes it stands for; and its debug text, which shows
// only the start of the id. Two ids are equal when text and bytes are; they
// order by the text, then by the bytes.

#include <array>
#include <cstdint>
#include <string>

namespace halvern::core::text {

struct KeyId {
    std::string text;
    std::array<std::uint8_t, 32> bytes{};

    friend bool operator==(const KeyId&, const KeyId&) = default;
    friend auto operator<=>(const KeyId&, const KeyId&) = default;
};

// "KeyId(abcdefgh…)": the first 8 bytes when the cut falls on a character
// boundary, else the whole id; the ellipsis always follows.
[[nodiscard]] std::string debug_text(const KeyId& id);

}  // namespace halvern::core::text
