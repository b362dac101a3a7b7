#include "capture/game/texts.hpp"

#include "i18n/unicode_text.hpp"

namespace halvern::capture {

bool same_text_ignoring_case(std::string_view a, std::string_view b) {
    return unicode_lower(i18n::trim_unicode(a)) == unicode_lower(i18n::trim_unicode(b));
}

std::string normal_exe_path(std::string_view path) {
    std::string p(i18n::trim_unicode(path));
    for (char& c : p) {
        if (c == '/') c = '\\';
    }
    return unicode_lower(p);
}

std::string exe_file_name(std::string_view path) {
    auto p = i18n::trim_unicode(path);
    auto cut = p.find_last_of("\\/");
    return std::string(cut == std::string_view::npos ? p : p.substr(cut + 1));
}

}  // namespace halvern::capture
