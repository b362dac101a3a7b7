#pragma once
// UTF-8 validity, as text from the wire needs it.

#include <cstddef>
#include <optional>
#include <string_view>

namespace pelago {

// The offset of the first byte at which `text` stops being valid UTF-8
// (overlong forms, surrogates and values past U+10FFFF included), if any.
[[nodiscard]] std::optional<std::size_t> first_invalid_utf8(std::string_view text);

[[nodiscard]] inline bool is_valid_utf8(std::string_view text) { return !first_invalid_utf8(text); }

}  // namespace pelago
