#pragma once
// Short ids: 1 to 32 bytes of lower-case ASCII letters, digits and "_".

#include <optional>
#include <string>
#include <string_view>

namespace halvern::core::text {

// Capitals lowered and each blank, "-", "." and ":" turned into "_"; none
// when the result is not a short id.
[[nodiscard]] std::optional<std::string> to_short_id(std::string_view text);

}  // namespace halvern::core::text
