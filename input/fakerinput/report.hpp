#pragma once
// The FakerInput output report: 65 bytes, byte 0 the control collection's
// report id 0x40, byte 1 the inner report's length (its id and payload),
// byte 2 the inner report id, then the payload and zero padding.
// Multi-byte fields are little-endian.

#include <cstdint>
#include <set>

#include "platform/fakerinput_device.hpp"

namespace halvern::input {

using platform::HidReport;

namespace report_id {
inline constexpr std::uint8_t kKeyboard = 1, kMedia = 2, kRelativeMouse = 3, kAbsoluteMouse = 4;
}

// Button bits of the mouse reports; the viewer's 0, 1, 2 are left, middle, right.
namespace button_bit {
inline constexpr std::uint8_t kLeft = 0x01, kRight = 0x02, kMiddle = 0x04;
}
// The bit of a viewer button number, 0 for any other.
[[nodiscard]] std::uint8_t button_bit_of(std::uint8_t button);

// Modifier bits and the first six key usages in ascending order.
[[nodiscard]] HidReport build_keyboard_report(std::uint8_t modifiers, const std::set<std::uint8_t>& keys);
[[nodiscard]] HidReport build_media_report(std::uint8_t bits);
[[nodiscard]] HidReport build_relative_report(std::uint8_t buttons, std::int16_t dx, std::int16_t dy,
                                              std::int8_t wheel, std::int8_t pan);
// x and y in 1/32768 of the primary monitor.
[[nodiscard]] HidReport build_absolute_report(std::uint16_t x, std::uint16_t y);

}  // namespace halvern::input
