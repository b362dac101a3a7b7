#include "base/uuid.hpp"

namespace halvern::base {

std::string uuid_v4_from_bytes(std::array<std::uint8_t, 16> b) {
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += hex[b[i] >> 4];
        out += hex[b[i] & 0x0f];
    }
    return out;
}

Result<std::string> uuid_v4(RandomSource& random) {
    std::array<std::uint8_t, 16> bytes{};
    if (auto r = random.fill(bytes); !r) return std::unexpected(r.error());
    return uuid_v4_from_bytes(bytes);
}

}  // namespace halvern::base
