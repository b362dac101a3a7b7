/*
 * Builds the shortened debug text of a key id, never cutting inside a UTF-8 character.
 */
#include "core/state/text/key_id.hpp"

#include "core/state/text/utf8.hpp"

namespace halvern::core::text {

std::string debug_text(const KeyId& id) {
    constexpr std::size_t kShown = 8;
    std::string_view shown = id.text;
    // Seven letters followed by a two-byte letter put a continuation byte at index 8, so that id
    // is shown whole.
    if (shown.size() >= kShown && is_char_boundary(shown, kShown)) shown = shown.substr(0, kShown);
    std::string out = "KeyId(";
    out += shown;
    out += "\u2026)";
    return out;
}

}  // namespace halvern::core::text
