#pragma once
// Set-1 make codes onto the X server's keycodes (evdev codes + 8), shared by
// the XTest injection and the keyboard queries.

#include <cstdint>
#include <optional>

namespace halvern::platform::x11 {

// The evdev code of a set-1 make code with its extended flag (X keycodes
// are evdev codes + 8).
inline std::optional<unsigned> evdev_for_scan(std::uint16_t scan, bool extended) {
    if (!extended) {
        if (scan >= 0x01 && scan <= 0x58) return scan;
        if (scan >= 0x64 && scan <= 0x6E) return 183u + (scan - 0x64u);  // F13 to F23
        if (scan == 0x76) return 194u;                                   // F24
        return std::nullopt;
    }
    switch (scan) {
        case 0x1C: return 96u;   // keypad Enter
        case 0x1D: return 97u;   // right Ctrl
        case 0x35: return 98u;   // keypad /
        case 0x37: return 99u;   // Print Screen
        case 0x38: return 100u;  // right Alt
        case 0x45: return 69u;   // Num Lock
        case 0x47: return 102u;  // Home
        case 0x48: return 103u;  // Up
        case 0x49: return 104u;  // Page Up
        case 0x4B: return 105u;  // Left
        case 0x4D: return 106u;  // Right
        case 0x4F: return 107u;  // End
        case 0x50: return 108u;  // Down
        case 0x51: return 109u;  // Page Down
        case 0x52: return 110u;  // Insert
        case 0x53: return 111u;  // Delete
        case 0x5B: return 125u;  // left Super
        case 0x5C: return 126u;  // right Super
        case 0x5D: return 127u;  // Menu
        default: return std::nullopt;
    }
}

}  // namespace halvern::platform::x11
