#include "app/src/diagnostics/owner_request.hpp"

#include "app/src/diagnostics/records.hpp"
#include "base/utf8.hpp"

namespace halvern::app::diagnostics {

namespace {

bool dropped_control(char32_t c) {
    return (c <= 0x1f && c != '\t' && c != '\n' && c != '\r') || (c >= 0x7f && c <= 0x9f);
}

}  // namespace

std::size_t char_count(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t pos = 0; pos < text.size(); ++n) (void)base::next_code_point(text, pos);
    return n;
}

std::string first_chars(std::string_view text, std::size_t n) {
    std::size_t pos = 0;
    for (std::size_t i = 0; i < n && pos < text.size(); ++i) (void)base::next_code_point(text, pos);
    return std::string(text.substr(0, pos));
}

std::optional<std::string> clean_comment(std::string_view comment) {
    const std::string valid = base::utf8_lossy(comment);
    std::u32string chars;
    for (std::size_t pos = 0; pos < valid.size();) {
        char32_t c = base::next_code_point(valid, pos);
        if (!dropped_control(c)) chars.push_back(c);
    }
    auto trim_end = [](std::u32string& s) {
        while (!s.empty() && base::is_unicode_whitespace(s.back())) s.pop_back();
    };
    std::size_t start = 0;
    while (start < chars.size() && base::is_unicode_whitespace(chars[start])) ++start;
    chars.erase(0, start);
    trim_end(chars);
    if (chars.size() > COMMENT_MAX_CHARS) chars.resize(COMMENT_MAX_CHARS);
    trim_end(chars);
    if (chars.empty()) return std::nullopt;
    return base::utf32_to_utf8_lossy(chars);
}

CapChoice choose_cap(bool heard, std::uint64_t bound_now, std::optional<std::uint64_t> last_list) {
    if (heard) return bound_now > 0 ? CapChoice{FULL_CAP, kCapBound} : CapChoice{SMALL_CAP, kCapBoundToNobody};
    if (!last_list) return {SMALL_CAP, kCapBindingsUnknown};
    return *last_list > 0 ? CapChoice{FULL_CAP, kCapBoundLastRun} : CapChoice{SMALL_CAP, kCapBoundToNobodyLastRun};
}

}  // namespace halvern::app::diagnostics
