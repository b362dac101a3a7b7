#include "base/log/level.hpp"

#include <array>

#include "base/ascii.hpp"

namespace halvern::log {

namespace {
constexpr std::array<std::string_view, 6> kNames{"off", "error", "warn", "info", "debug", "trace"};
}  // namespace

std::string_view level_name(Level level) { return kNames[static_cast<std::size_t>(level)]; }

std::optional<Level> parse_level_word(std::string_view text) {
    text = base::trim_c_space(text);
    for (std::size_t i = 0; i < kNames.size(); ++i) {
        if (base::iequals_ascii(text, kNames[i])) return static_cast<Level>(i);
    }
    return std::nullopt;
}

}  // namespace halvern::log
