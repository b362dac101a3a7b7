/*
 * Tests the byte size before looking for lines, so the line scan never walks more than
 * kMaxDescriptionBytes.
 */
#include "media/sdp/limits.hpp"

#include <cstring>

#include <fmt/format.h>

namespace pelago::sdp {

std::optional<std::string> description_over_limits(std::string_view text) {
    if (text.size() > kMaxDescriptionBytes) {
        return fmt::format("{} bytes, larger than any browser's description (at most {})", text.size(),
                           kMaxDescriptionBytes);
    }
    // Line feeds counted with memchr; a last line without one counts too.
    std::size_t lines = 0;
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p < end) {
        const auto* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
        // The count rises before the test: 8192 lines pass, and the 8193rd stops the scan. A text
        // ending in a line feed adds no empty last line.
        if (++lines > kMaxDescriptionLines) {
            return fmt::format("more lines than any browser's description (at most {})", kMaxDescriptionLines);
        }
        if (nl == nullptr) break;
        p = nl + 1;
    }
    return std::nullopt;
}

}  // namespace pelago::sdp
