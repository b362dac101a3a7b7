#pragma once
// The wheel on the FakerInput device: whether a wheel message goes to the
// device in whole notches or smoothly through the system injection, and the
// notch kernel that turns browser deltas into notches, carries the
// unfinished fractions between messages and writes the reports. Under the
// backend lock.

#include <cstdint>
#include <string_view>

#include "base/error.hpp"
#include "base/time.hpp"
#include "input/cursor_sync/cursor_sync.hpp"
#include "input/fakerinput/channel.hpp"
#include "input/imp/system_injection.hpp"
#include "protocol/input_message.hpp"

namespace halvern::input {

enum class WheelUnit { Pixel, Line, Page };

struct NotchesSent {
    std::uint32_t notches = 0;
    bool reversed = false;
};

[[nodiscard]] base::Result<NotchesSent> send_wheel_notches(HidDevice& device, double dx, double dy, WheelUnit unit,
                                                           ReportLimits& limits, base::Instant now);
// Sets both carried fractions to 0; whether either was not.
bool drop_unfinished_notch(HidDevice& device, std::string_view why);

// The wheel branch of the device router.
[[nodiscard]] base::Result<void> route_wheel(HidBackendState& state, const protocol::input::Wheel& wheel,
                                             SystemInjection& system, CursorSync& sync, base::Instant now);

}  // namespace halvern::input
