#pragma once
// The two facts of the PC's keyboard that the owner's hotkey filter needs:
// which modifiers are down now, and which virtual key a page key code gives
// in the layout in use (a key carrying a Latin letter or digit there gives
// that letter's or digit's key, any other the US layout's). Stateless; any
// thread.

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/keyboard_state.hpp"

namespace halvern::input {

class SystemKeyboard {
public:
    explicit SystemKeyboard(platform::KeyboardState& keyboard) : keyboard_(keyboard) {}

    // Alt 1, Ctrl 2, Shift 4, either Windows key 8.
    [[nodiscard]] std::uint8_t modifiers_down() { return keyboard_.modifiers_down(); }
    // None for a name the key table does not hold.
    [[nodiscard]] std::optional<std::uint16_t> virtual_key_for_code(std::string_view code);

private:
    platform::KeyboardState& keyboard_;
};

}  // namespace halvern::input
