#include "transport/signaling/ws/utf8.hpp"

#include <cstdint>

namespace halvern::transport::signaling::ws {

namespace {

// The length of the character starting at `i`, or 0 when the bytes there
// are not one (RFC 3629 section 4):
//   UTF8-2 = %xC2-DF UTF8-tail
//   UTF8-3 = %xE0 %xA0-BF UTF8-tail / %xE1-EC 2( UTF8-tail ) /
//            %xED %x80-9F UTF8-tail / %xEE-EF 2( UTF8-tail )
//   UTF8-4 = %xF0 %x90-BF 2( UTF8-tail ) / %xF1-F3 3( UTF8-tail ) /
//            %xF4 %x80-8F 2( UTF8-tail )
std::size_t char_length(std::string_view s, std::size_t i) {
    auto at = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
    auto tail = [&](std::size_t k) { return k < s.size() && (at(k) & 0xC0) == 0x80; };
    std::uint8_t b = at(i);
    if (b < 0x80) return 1;
    if (b >= 0xC2 && b <= 0xDF) return tail(i + 1) ? 2 : 0;
    if (b >= 0xE0 && b <= 0xEF) {
        if (i + 1 >= s.size()) return 0;
        std::uint8_t b1 = at(i + 1);
        std::uint8_t lo = b == 0xE0 ? 0xA0 : 0x80;
        std::uint8_t hi = b == 0xED ? 0x9F : 0xBF;
        if (b1 < lo || b1 > hi) return 0;
        return tail(i + 2) ? 3 : 0;
    }
    if (b >= 0xF0 && b <= 0xF4) {
        if (i + 1 >= s.size()) return 0;
        std::uint8_t b1 = at(i + 1);
        std::uint8_t lo = b == 0xF0 ? 0x90 : 0x80;
        std::uint8_t hi = b == 0xF4 ? 0x8F : 0xBF;
        if (b1 < lo || b1 > hi) return 0;
        return tail(i + 2) && tail(i + 3) ? 4 : 0;
    }
    return 0;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        // Runs of ASCII are the common case.
        while (i < text.size() && static_cast<std::uint8_t>(text[i]) < 0x80) ++i;
        if (i == text.size()) break;
        std::size_t n = char_length(text, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    std::size_t end = max_bytes;
    while (end > 0 && (static_cast<std::uint8_t>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

}  // namespace halvern::transport::signaling::ws
