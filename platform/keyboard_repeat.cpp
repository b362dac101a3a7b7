#include "platform/keyboard_repeat.hpp"

#include <algorithm>
#include <cmath>

namespace halvern::platform {

// Each setting's step is a quarter-second: 0 is 250 ms, 3 is 1,000 ms.
std::int32_t delay_setting_for(std::uint32_t delay_ms) {
    const auto quarters = static_cast<std::int64_t>((std::uint64_t{delay_ms} + 125) / 250);
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(quarters - 1, 0, 3));
}

// The setting whose rate (speed × 27.5 / 31 + 2.5 a second) is nearest the
// server's.
std::uint32_t speed_setting_for(std::uint32_t interval_ms) {
    if (interval_ms == 0) return 31;
    const double per_second = 1000.0 / interval_ms;
    const double setting = std::round((per_second - 2.5) * 31.0 / 27.5);
    return static_cast<std::uint32_t>(std::clamp(setting, 0.0, 31.0));
}

}  // namespace halvern::platform
