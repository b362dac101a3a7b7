#include "i18n/unicode_text.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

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

std::string unicode_lower(std::string_view text) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::string normal_exe_path(std::string_view path) {
    std::string text(trim_unicode(path));
    bool ascii = true;
    for (char& c : text) {
        if (c == '/') c = '\\';
        if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
    }
    // Unicode lower-casing maps ASCII to ASCII; paths are compared on every
    // look, so the common case skips the full tables.
    if (ascii) return ascii_lower(text);
    return unicode_lower(text);
}

bool same_exe_path(std::string_view a, std::string_view b) { return normal_exe_path(a) == normal_exe_path(b); }

std::string exe_file_name(std::string_view path) {
    auto p = trim_unicode(path);
    auto cut = p.find_last_of("\\/");
    return std::string(cut == std::string_view::npos ? p : p.substr(cut + 1));
}

}  // namespace halvern::i18n
