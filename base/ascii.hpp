#pragma once
// ASCII text rules that protocols and small file formats share, whatever
// the locale: letter case (only A to Z and a to z change; every other byte
// stays) and four kinds of white space at a text's ends: ASCII white space
// (tab, line feed, form feed, carriage return, blank; not the vertical
// tab), C's white space (the same and the vertical tab, as isspace knows
// it), JSON's (the ASCII set without the form feed), and blanks alone
// (blank and tab, as HTTP's optional white space and a filter's list are
// written).

#include <string>
#include <string_view>

namespace halvern::base {

[[nodiscard]] constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
[[nodiscard]] constexpr char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

[[nodiscard]] inline std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}
[[nodiscard]] inline std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_upper(c);
    return out;
}

// The same text but for the case of ASCII letters.
[[nodiscard]] constexpr bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

[[nodiscard]] constexpr bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}
[[nodiscard]] constexpr bool is_c_space(char c) { return is_ascii_space(c) || c == '\v'; }

// The text without ASCII white space at its ends.
[[nodiscard]] constexpr std::string_view trim_ascii_space(std::string_view text) {
    while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
    return text;
}

// The text without C's white space at its ends.
[[nodiscard]] constexpr std::string_view trim_c_space(std::string_view text) {
    while (!text.empty() && is_c_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_c_space(text.back())) text.remove_suffix(1);
    return text;
}

// The text without blanks, tabs, carriage returns and line feeds at its
// ends: JSON's white space, which has no form feed.
[[nodiscard]] constexpr std::string_view trim_blanks_and_line_breaks(std::string_view text) {
    auto white = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && white(text.front())) text.remove_prefix(1);
    while (!text.empty() && white(text.back())) text.remove_suffix(1);
    return text;
}

// The text without blanks and tabs at its ends.
[[nodiscard]] constexpr std::string_view trim_ascii_blank(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

}  // namespace halvern::base
