#include "protocol/checks.hpp"

#include <cstddef>

namespace halvern::protocol {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Takes 1 to 5 digits from `text` at `pos`; false when there are none or more.
bool take_number(std::string_view text, std::size_t& pos) {
    std::size_t start = pos;
    while (pos < text.size() && is_digit(text[pos])) ++pos;
    std::size_t n = pos - start;
    return n >= 1 && n <= 5;
}

bool is_hyphen_position(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

// Every hex position holds `digit` (either case).
bool all_digits_are(std::string_view text, char digit) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (is_hyphen_position(i)) continue;
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != digit) return false;
    }
    return true;
}

}  // namespace

bool is_version_text(std::string_view text) {
    if (text.size() > 32) return false;
    std::size_t pos = 0;
    for (int part = 0; part < 3; ++part) {
        if (part > 0) {
            if (pos >= text.size() || text[pos] != '.') return false;
            ++pos;
        }
        if (!take_number(text, pos)) return false;
    }
    if (pos == text.size()) return true;
    if (text[pos] != '-') return false;
    std::string_view suffix = text.substr(pos + 1);
    if (suffix.empty() || suffix.size() > 24) return false;
    for (char c : suffix) {
        if (!is_letter(c) && !is_digit(c) && c != '.' && c != '-') return false;
    }
    return true;
}

bool is_device_id(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (is_hyphen_position(i) ? text[i] != '-' : !is_hex(text[i])) return false;
    }
    if (all_digits_are(text, '0') || all_digits_are(text, 'f')) return true;
    char version = text[14];
    char variant = text[19];
    bool version_ok = version >= '1' && version <= '8';
    bool variant_ok = variant == '8' || variant == '9' || variant == 'a' || variant == 'b' || variant == 'A' ||
                      variant == 'B';
    return version_ok && variant_ok;
}

}  // namespace halvern::protocol
