#include "i18n/unicode_text.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace halvern::i18n {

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

std::string normal_window_class(std::string_view window_class) { return ascii_lower(trim_unicode(window_class)); }

bool same_window_class(std::string_view a, std::string_view b) { return normal_window_class(a) == normal_window_class(b); }

std::string exe_file_name(std::string_view path) {
    auto p = trim_unicode(path);
    auto cut = p.find_last_of("\\/");
    return std::string(cut == std::string_view::npos ? p : p.substr(cut + 1));
}

}  // namespace halvern::i18n
