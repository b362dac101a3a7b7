/*
 * Trims each text before lower-casing it, so two texts of mere white space match.
 */
#include "capture/game/texts.hpp"

#include "i18n/unicode_text.hpp"

namespace halvern::capture {

bool same_text_ignoring_case(std::string_view a, std::string_view b) {
    return unicode_lower(i18n::trim_unicode(a)) == unicode_lower(i18n::trim_unicode(b));
}

}  // namespace halvern::capture
