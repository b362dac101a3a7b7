#pragma once
// ASCII text rules that protocols and small file formats share: white space
// as C's isspace knows it (blank, tab, line feed, vertical tab, form feed,
// carriage return), whatever the locale.

#include <string_view>

namespace halvern::base {

[[nodiscard]] constexpr bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The text without ASCII white space at its ends.
[[nodiscard]] constexpr std::string_view trim_ascii_space(std::string_view text) {
    while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace halvern::base
