/*
 * Folds a text to a short id byte by byte, giving up at the first byte that cannot be folded.
 */
#include "core/state/text/short_id.hpp"

#include "base/ascii.hpp"

namespace halvern::core::text {

std::optional<std::string> to_short_id(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        c = base::ascii_lower(c);
        if (c == ' ' || c == '-' || c == '.' || c == ':') c = '_';
        const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return std::nullopt;
        out.push_back(c);
    }
    // Each input byte gives one output byte, so an input of 33 bytes is refused.
    if (out.empty() || out.size() > 32) return std::nullopt;
    return out;
}

}  // namespace halvern::core::text
