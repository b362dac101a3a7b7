#include "transport/signaling/ws/utf8.hpp"

#include <cstdint>

namespace halvern::transport::signaling::ws {

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    std::size_t end = max_bytes;
    while (end > 0 && (static_cast<std::uint8_t>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

}  // namespace halvern::transport::signaling::ws
