#include "media/packet/packetizer.hpp"

#include <cstring>

namespace pelago {

std::vector<std::span<const std::uint8_t>> split_annex_b(std::span<const std::uint8_t> s) {
    std::vector<std::span<const std::uint8_t>> units;
    // A frame is its slices and, with a keyframe, its parameter sets: room
    // for those at once rather than in three steps of growth.
    units.reserve(8);
    // Finds the next start code from `from`: the index of its first zero and
    // the index after its 0x01. The scan goes from one 0x01 to the next with
    // memchr, which reads many bytes a step: a frame's units are long and
    // 0x01 is rare in them.
    auto next_start = [&](std::size_t from, std::size_t& code_begin, std::size_t& code_end) {
        for (std::size_t i = from + 2; i < s.size(); ++i) {
            const void* one = std::memchr(s.data() + i, 0x01, s.size() - i);
            if (one == nullptr) return false;
            i = static_cast<std::size_t>(static_cast<const std::uint8_t*>(one) - s.data());
            if (s[i - 1] != 0 || s[i - 2] != 0) continue;
            std::size_t b = i - 2;
            while (b > from && s[b - 1] == 0) --b;
            code_begin = b;
            code_end = i + 1;
            return true;
        }
        return false;
    };
    std::size_t begin = 0, end = 0;
    if (!next_start(0, begin, end)) {
        if (!s.empty()) units.push_back(s);
        return units;
    }
    for (;;) {
        std::size_t nb = 0, ne = 0;
        if (!next_start(end, nb, ne)) {
            units.push_back(s.subspan(end));
            return units;
        }
        units.push_back(s.subspan(end, nb - end));
        end = ne;
    }
}

}  // namespace pelago
