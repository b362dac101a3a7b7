#pragma once
// The one entry through which a viewer's input reaches the FakerInput
// device: for each message, the device or the system injection, and the
// operation of its kind. The caller holds the backend lock.

#include <functional>

#include "base/error.hpp"
#include "base/time.hpp"
#include "input/cursor_sync/press_windows.hpp"
#include "input/fakerinput/buttons.hpp"
#include "input/repeat/repeat.hpp"
#include "protocol/input_message.hpp"

namespace halvern::input {

struct DeviceRoute {
    HidBackendState& state;
    SystemInjection& system;
    CursorSync& sync;
    platform::CursorSystem& cursor;
    KeyRepeat* repeat = nullptr;  // none where the system repeats keys itself
    PressWindows* press_windows = nullptr;  // none: the button watch names no windows
    // The flush's short wait after giving the keyboard back; none: a real sleep.
    const std::function<void(base::Duration)>* pause = nullptr;
};

[[nodiscard]] base::Result<void> route_device_event(DeviceRoute& route, const protocol::InputMessage& message,
                                                    base::Instant now);

}  // namespace halvern::input
