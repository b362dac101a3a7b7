#pragma once
// Cutting UTF-8 text without cutting a character (validity itself is
// base/utf8.hpp's).

#include <cstddef>
#include <string_view>

namespace halvern::transport::signaling::ws {

// The longest prefix of `text` of at most `max_bytes` bytes that does not
// cut a character (of valid UTF-8 text).
[[nodiscard]] std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

}  // namespace halvern::transport::signaling::ws
