#pragma once
// The PC's keyboard repeat settings as Windows gives them: the delay
// setting (0 to 3, 0 the shortest: a quarter-second more each step) and
// the speed setting (0 to 31, 31 the fastest: 2.5 to 30 repeats a second),
// each read on its own and each able to fail.
//
// Over X11 both come from the server's auto-repeat control (XKB's
// XkbGetAutoRepeatRate, in milliseconds) and are turned into the nearest
// setting of that scale, so that whoever reads them keeps one set of
// formulas. The scripted keyboard answers what the test puts in.

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.hpp"

namespace halvern::platform {

class KeyboardRepeat {
public:
    virtual ~KeyboardRepeat() = default;
    [[nodiscard]] virtual base::Result<std::int32_t> keyboard_delay() = 0;
    [[nodiscard]] virtual base::Result<std::uint32_t> keyboard_speed() = 0;
};

// The nearest setting for the X server's delay before the first repeat and
// its interval between repeats, both in milliseconds (an interval of 0 is
// the fastest).
[[nodiscard]] std::int32_t delay_setting_for(std::uint32_t delay_ms);
[[nodiscard]] std::uint32_t speed_setting_for(std::uint32_t interval_ms);

// One connection of its own to `display` ($DISPLAY when empty).
[[nodiscard]] base::Result<std::unique_ptr<KeyboardRepeat>> open_x11_keyboard_repeat(const std::string& display = "");

class SimKeyboardRepeat final : public KeyboardRepeat {
public:
    base::Result<std::int32_t> delay = 1;
    base::Result<std::uint32_t> speed = 31u;
    int reads = 0;  // calls of either

    base::Result<std::int32_t> keyboard_delay() override {
        ++reads;
        return delay;
    }
    base::Result<std::uint32_t> keyboard_speed() override {
        ++reads;
        return speed;
    }
};

}  // namespace halvern::platform
