#include "core/state/text/sanitize.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "i18n/unicode_text.hpp"

namespace halvern::core::text {

namespace {

// Unicode format characters and the Hangul filler letters: invisible, and
// able to reorder or hide what stands around them. U+2065 is unassigned and
// not among them.
constexpr std::array<std::pair<char32_t, char32_t>, 24> kDropped{{
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
    {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x115F, 0x1160},   {0x180E, 0x180E},   {0x200B, 0x200F},
    {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},   {0x3164, 0x3164},   {0xFEFF, 0xFEFF},
    {0xFFA0, 0xFFA0},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},
    {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
}};

bool is_dropped(char32_t c) {
    // The table is sorted, so the first range ending at or after `c` is the
    // only one that can hold it.
    auto it = std::lower_bound(kDropped.begin(), kDropped.end(), c,
                               [](const auto& range, char32_t v) { return range.second < v; });
    return it != kDropped.end() && it->first <= c;
}

bool becomes_space(char32_t c) {
    // C0 and C1 controls (tabs and line breaks among them), and the line and
    // paragraph separators, which break a line as surely as a line feed.
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

}  // namespace

std::string sanitize_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        char32_t c = i18n::next_code_point(text, pos);
        if (is_dropped(c)) continue;
        i18n::append_utf8(out, becomes_space(c) ? U' ' : c);
    }
    return out;
}

std::optional<std::string> sanitize_name(const std::optional<std::string_view>& text) {
    if (!text) return std::nullopt;
    std::string clean = sanitize_text(*text);
    std::string_view trimmed = i18n::trim_unicode(clean);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::optional<std::string> sanitize_username(const std::optional<std::string_view>& text) {
    if (!text) return std::nullopt;
    std::string clean = sanitize_text(*text);
    std::string_view rest = i18n::trim_unicode(clean);
    while (!rest.empty() && rest.front() == '@') rest.remove_prefix(1);
    if (rest.empty()) return std::nullopt;
    return std::string(rest);
}

}  // namespace halvern::core::text
