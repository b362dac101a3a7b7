#include "i18n/unicode_text.hpp"

namespace halvern::i18n {

bool is_unicode_whitespace(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
        case 0x85: case 0xA0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

char32_t next_code_point(std::string_view s, std::size_t& pos) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char b0 = byte(pos);
    if (b0 < 0x80) {
        ++pos;
        return b0;
    }
    std::size_t need;
    char32_t c;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        c = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        c = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        c = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        ++pos;
        return 0xFFFD;
    }
    std::size_t i = pos + 1;
    for (std::size_t k = 0; k < need; ++k, ++i) {
        if (i >= s.size()) {
            pos = i;
            return 0xFFFD;
        }
        unsigned char b = byte(i);
        unsigned char min = k == 0 ? lo : 0x80, max = k == 0 ? hi : 0xBF;
        if (b < min || b > max) {
            pos = i;
            return 0xFFFD;
        }
        c = (c << 6) | (b & 0x3F);
    }
    pos = i;
    return c;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string_view trim_unicode_end(std::string_view s) {
    // Walk forward, remembering where the last non-space code point ends.
    std::size_t pos = 0, keep = 0;
    while (pos < s.size()) {
        char32_t c = next_code_point(s, pos);
        if (!is_unicode_whitespace(c)) keep = pos;
    }
    return s.substr(0, keep);
}

std::string_view trim_unicode(std::string_view s) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        std::size_t at = pos;
        if (!is_unicode_whitespace(next_code_point(s, pos))) {
            pos = at;
            break;
        }
    }
    return trim_unicode_end(s.substr(pos));
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) append_utf8(out, next_code_point(bytes, pos));
    return out;
}

bool is_valid_utf8(std::string_view bytes) {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        std::size_t at = pos;
        if (next_code_point(bytes, pos) == 0xFFFD) {
            // A real U+FFFD is three bytes EF BF BD.
            if (pos - at != 3 || bytes.substr(at, 3) != "\xEF\xBF\xBD") return false;
        }
    }
    return true;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::size_t code_point_count(std::string_view s) {
    std::size_t n = 0, pos = 0;
    while (pos < s.size()) {
        (void)next_code_point(s, pos);
        ++n;
    }
    return n;
}

}  // namespace halvern::i18n
