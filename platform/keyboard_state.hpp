#pragma once
// The PC's own keyboard as the owner's hotkey filter reads it: which
// modifiers are physically down now, and which Latin letter or digit a key
// carries in the keyboard layout in use. Over X11: XQueryKeymap and the
// keysym of the key's keycode (evdev code + 8) in the locked XKB group.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <map>
#include <string>

#include "base/error.hpp"

namespace halvern::platform {

namespace modifier_bit {
inline constexpr std::uint8_t kAlt = 1, kCtrl = 2, kShift = 4, kSuper = 8;
}

class KeyboardState {
public:
    virtual ~KeyboardState() = default;
    // Alt 1, Ctrl 2, Shift 4, either Windows (Super) key 8.
    [[nodiscard]] virtual std::uint8_t modifiers_down() = 0;
    // 'A' to 'Z' or '0' to '9' when the key with this set-1 code carries
    // that Latin letter or digit at its first level now; none otherwise.
    [[nodiscard]] virtual std::optional<char> latin_on_key(std::uint16_t scan, bool extended) = 0;
};

[[nodiscard]] base::Result<std::unique_ptr<KeyboardState>> open_x11_keyboard_state(const std::string& display = "");

class SimKeyboardState final : public KeyboardState {
public:
    std::uint8_t modifiers = 0;
    std::map<std::uint16_t, char> latin;  // set-1 code (0xE000 added when extended) to its character

    std::uint8_t modifiers_down() override { return modifiers; }
    std::optional<char> latin_on_key(std::uint16_t scan, bool extended) override {
        auto it = latin.find(static_cast<std::uint16_t>(scan | (extended ? 0xE000 : 0)));
        if (it == latin.end()) return std::nullopt;
        return it->second;
    }
};

}  // namespace halvern::platform
