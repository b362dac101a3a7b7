#pragma once
// Small readers of keys and ids as they arrive in remote JSON.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "core/admission/viewer_keys/viewer_key.hpp"

namespace halvern::core::viewer_keys {

// The 91 bytes of an SPKI written as exactly 122 characters of unpadded
// base64url; the bytes are not checked further here.
[[nodiscard]] std::optional<std::array<std::uint8_t, kSpkiLength>> parse_spki(std::string_view text);

// An offered SPKI as a viewer key (checked and logged), or nothing.
[[nodiscard]] std::optional<ViewerKey> parse_offered_viewer_key(std::vector<std::uint8_t> spki);

// The value of one hexadecimal digit (either case), or -1.
[[nodiscard]] int hex_digit_value(char c);

// A canonical 22-character text of 16 bytes.
[[nodiscard]] bool is_key_id(std::string_view text);

// The nesting depth of a value counted within `budget`: 0 for a scalar, the
// depth of its deepest container otherwise, but at most budget + 1 (the walk
// stops at the first container found deeper than the budget). Walks with a
// list of containers, never by recursion.
[[nodiscard]] std::uint32_t json_depth_fits(const base::json::Value& value, std::uint32_t budget);

}  // namespace halvern::core::viewer_keys
