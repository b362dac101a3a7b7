#pragma once
// The text id of a viewer device key, and its debug text, which shows only
// the start of the id.

#include <string>

namespace halvern::core::text {

struct KeyId {
    std::string text;

    friend bool operator==(const KeyId&, const KeyId&) = default;
    friend auto operator<=>(const KeyId&, const KeyId&) = default;
};

// "KeyId(abcdefgh…)": the first 8 bytes when the cut falls on a character
// boundary, else the whole id; the ellipsis always follows.
[[nodiscard]] std::string debug_text(const KeyId& id);

}  // namespace halvern::core::text
