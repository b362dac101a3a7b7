#pragma once
// The driver's keyboard: which key names its reports carry and as what (a
// Keyboard/Keypad page usage, a modifier bit or a media bit), the limits
// of its report (six keys) with the two refused system chords, and
// pressing or releasing one key on the device with the held-state rules.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "input/fakerinput/channel.hpp"
#include "input/imp/system_injection.hpp"

namespace halvern::input {

enum class HidKeyClass : std::uint8_t { Key = 0, Modifier = 1, Media = 2, None = 3 };

struct HidKey {
    HidKeyClass cls = HidKeyClass::None;
    std::uint8_t value = 0;
    friend bool operator==(const HidKey&, const HidKey&) = default;
};

// Caps Lock's usage on the Keyboard/Keypad page.
inline constexpr std::uint8_t kCapsLockUsage = 0x39;

// Allocates nothing: dispatches on the name's length and compares words.
[[nodiscard]] HidKey hid_usage_for_code(std::string_view name);

[[nodiscard]] base::Result<void> check_keyboard_chord(std::uint8_t modifiers, const std::set<std::uint8_t>& keys);

// Under the backend lock.
[[nodiscard]] base::Result<void> press_device_key(HidDevice& device, HidKey key, bool down, ReportLimits& limits,
                                                  base::Instant now);
[[nodiscard]] bool held_on_device(const HidDevice& device, HidKey key);
[[nodiscard]] bool held_by_sendinput(SystemHeldInput& held, std::string_view name);
[[nodiscard]] bool held_by_sendinput(SystemHeldInput& held, VirtualKey key);

// The id a held input's press time is kept under.
[[nodiscard]] constexpr std::uint16_t press_id(HidKey key) {
    return static_cast<std::uint16_t>((key.value << 8) | static_cast<std::uint8_t>(key.cls));
}

}  // namespace halvern::input
