#include "base/log/level.hpp"

#include <array>

namespace halvern::log {

namespace {
constexpr std::array<std::string_view, 6> kNames{"off", "error", "warn", "info", "debug", "trace"};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

std::string_view level_name(Level level) { return kNames[static_cast<std::size_t>(level)]; }

std::optional<Level> parse_level_word(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    for (std::size_t i = 0; i < kNames.size(); ++i) {
        const auto name = kNames[i];
        if (name.size() != text.size()) continue;
        bool same = true;
        for (std::size_t j = 0; j < name.size() && same; ++j) same = lower(text[j]) == name[j];
        if (same) return static_cast<Level>(i);
    }
    return std::nullopt;
}

}  // namespace halvern::log
