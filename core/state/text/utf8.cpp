/*
 * Cuts UTF-8 text at code points, leaving the decoding to i18n.
 */
#include "core/state/text/utf8.hpp"

#include "i18n/unicode_text.hpp"

namespace halvern::core::text {

std::string cut_chars(std::string_view text, std::size_t max_chars) {
    std::size_t pos = 0;
    for (std::size_t n = 0; n < max_chars && pos < text.size(); ++n) (void)i18n::next_code_point(text, pos);
    return std::string(text.substr(0, pos));
}

bool is_char_boundary(std::string_view text, std::size_t pos) {
    // The end counts as a boundary, but a position beyond it does not, and neither reaches the
    // indexing below.
    if (pos >= text.size()) return pos == text.size();
    return (static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80;
}

}  // namespace halvern::core::text
