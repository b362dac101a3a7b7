#pragma once
// The fixed key table of the input module: the page's physical key names
// ("KeyA", "ShiftLeft", "MediaPlayPause" ...) to Windows Virtual-Key codes
// with their extended flag, Virtual-Key codes to the set-1 make code that
// the system injection presses, and the ten modifier names. Pure functions
// that do not depend on the keyboard layout; names match byte for byte.

#include <cstdint>
#include <optional>
#include <string_view>

namespace halvern::input {

struct VirtualKey {
    std::uint16_t vk = 0;
    bool extended = false;
    friend bool operator==(const VirtualKey&, const VirtualKey&) = default;
    friend auto operator<=>(const VirtualKey&, const VirtualKey&) = default;
};

// Virtual-Key codes these modules name.
namespace vk {
inline constexpr std::uint16_t kBack = 0x08, kTab = 0x09, kReturn = 0x0D, kShift = 0x10, kControl = 0x11,
                               kMenu = 0x12, kPause = 0x13, kCapital = 0x14, kEscape = 0x1B, kSpace = 0x20,
                               kPrior = 0x21, kNext = 0x22, kEnd = 0x23, kHome = 0x24, kLeft = 0x25, kUp = 0x26,
                               kRight = 0x27, kDown = 0x28, kSnapshot = 0x2C, kInsert = 0x2D, kDelete = 0x2E,
                               kLWin = 0x5B, kRWin = 0x5C, kApps = 0x5D, kNumpad0 = 0x60, kMultiply = 0x6A,
                               kAdd = 0x6B, kSubtract = 0x6D, kDecimal = 0x6E, kDivide = 0x6F, kF1 = 0x70,
                               kF4 = 0x73, kF24 = 0x87, kNumLock = 0x90, kScroll = 0x91, kLShift = 0xA0,
                               kRShift = 0xA1, kLControl = 0xA2, kRControl = 0xA3, kLMenu = 0xA4, kRMenu = 0xA5,
                               kVolumeMute = 0xAD, kVolumeDown = 0xAE, kVolumeUp = 0xAF, kMediaNextTrack = 0xB0,
                               kMediaPrevTrack = 0xB1, kMediaStop = 0xB2, kMediaPlayPause = 0xB3;
}  // namespace vk

// The number after a function key's "F": an optional "+", then decimal
// digits only (leading zeros allowed), at most `max`; none otherwise.
[[nodiscard]] std::optional<std::uint32_t> function_key_number(std::string_view rest, std::uint32_t max);

// The key a name presses, or none for a name outside the table (such a key
// is never injected).
[[nodiscard]] std::optional<VirtualKey> classify_key_code(std::string_view name);

// The set-1 make code of a Virtual-Key code (the extended prefix comes from
// the extended flag, not from the value), or none.
[[nodiscard]] std::optional<std::uint16_t> set1_scan_code(std::uint16_t vk);

// Exactly the ten side-named Shift, Control, Alt, Meta and OS names; the
// lock keys are not modifiers.
[[nodiscard]] bool modifier_code(std::string_view name);

}  // namespace halvern::input
