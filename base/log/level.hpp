#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace halvern::log {

// In order of increasing detail.
enum class Level : std::uint8_t { Off = 0, Error, Warn, Info, Debug, Trace };

// "off", "error", "warn", "info", "debug", "trace".
[[nodiscard]] std::string_view level_name(Level level);

// One of the six words, trimmed of white space, in any ASCII case.
[[nodiscard]] std::optional<Level> parse_level_word(std::string_view text);

}  // namespace halvern::log
