#include "app/src/supervision/stall_stack/near_call.hpp"

namespace halvern::app::stall_stack {

namespace {

struct ModRm {
    unsigned mod, reg, rm;
};

ModRm split(std::uint8_t b) { return {static_cast<unsigned>(b >> 6), static_cast<unsigned>((b >> 3) & 7u), b & 7u}; }

// FF /2 whose instruction is `length` bytes long and ends at the address.
bool ff_call(const std::array<std::uint8_t, 7>& b, unsigned length) {
    const unsigned at = 7 - length;
    if (b[at] != 0xFF) return false;
    const ModRm m = split(b[at + 1]);
    if (m.reg != 2) return false;
    switch (length) {
        case 2: return m.mod == 3 || (m.mod == 0 && m.rm != 4 && m.rm != 5);
        case 3: return (m.mod == 1 && m.rm != 4) || (m.mod == 0 && m.rm == 4);
        case 4: return b[at + 1] == 0x54;  // SIB and an 8-bit displacement
        case 6: return (m.mod == 2 && m.rm != 4) || (m.mod == 0 && m.rm == 5);
        case 7: return m.rm == 4 && (m.mod == 0 || m.mod == 2);
        default: return false;
    }
}

}  // namespace

bool ends_in_near_call(const std::array<std::uint8_t, 7>& b) {
    if (b[2] == 0xE8) return true;
    for (unsigned length : {2u, 3u, 4u, 6u, 7u}) {
        if (ff_call(b, length)) return true;
    }
    return false;
}

}  // namespace halvern::app::stall_stack
