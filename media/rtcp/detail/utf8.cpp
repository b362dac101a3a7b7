/*
 * Checks in one pass, without decoding: the lead byte sets how many bytes follow and the range of
 * the first of them. Empty input passes.
 */
#include "media/rtcp/detail/utf8.hpp"

namespace pelago::rtcp::detail {

bool is_utf8(std::span<const std::uint8_t> b) {
    std::size_t i = 0;
    while (i < b.size()) {
        const std::uint8_t c = b[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t n = 0;
        std::uint8_t lo = 0x80;
        std::uint8_t hi = 0xBF;
        // C0 and C1 could only start overlong forms, so they fall through to the rejection.
        if (c >= 0xC2 && c <= 0xDF) {
            n = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 2;
            if (c == 0xE0) lo = 0xA0;  // overlong
            if (c == 0xED) hi = 0x9F;  // surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 3;
            if (c == 0xF0) lo = 0x90;  // overlong
            if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
        } else {
            return false;
        }
        // Guards the reads below: E2 82 at the end leaves 2 bytes where n = 2 needs 3.
        if (b.size() - i <= n) return false;
        if (b[i + 1] < lo || b[i + 1] > hi) return false;
        for (std::size_t k = 2; k <= n; ++k) {
            if (b[i + k] < 0x80 || b[i + k] > 0xBF) return false;
        }
        i += n + 1;
    }
    return true;
}

}  // namespace pelago::rtcp::detail
