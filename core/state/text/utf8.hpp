#pragma once
// Cutting UTF-8 text by code point (the other code-point helpers are in
// i18n/unicode_text.hpp).

#include <cstddef>
#include <string>
#include <string_view>

namespace halvern::core::text {

// The first `max_chars` code points of `text` (all of it when shorter).
[[nodiscard]] std::string cut_chars(std::string_view text, std::size_t max_chars);

// Whether a character begins at byte `pos` (true at the end of the text).
[[nodiscard]] bool is_char_boundary(std::string_view text, std::size_t pos);

}  // namespace halvern::core::text
