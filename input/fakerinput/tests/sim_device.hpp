#pragma once
// The simulated FakerInput device with the state the channel keeps for it.

#include <memory>
#include <optional>
#include <vector>

#include "input/fakerinput/channel.hpp"
#include "input/fakerinput/report.hpp"
#include "input/fakerinput/router.hpp"

namespace halvern::input::testing {

struct SimDevice {
    platform::SimFakerInputDevice io;
    platform::SimDesktopSystem desktop;
    ReportLimits limits;
    HidBackendState state{io, desktop, limits};
};

// The device with the system side behind it and the router over both.
struct SimRoutedDevice : SimDevice {
    base::ManualClock clock;
    platform::SimInputInjection sim;
    platform::SimCursorSystem cursor;
    platform::SimProcessQuery processes;
    std::shared_ptr<SystemHeldInput> held = std::make_shared<SystemHeldInput>();
    CursorSync sync{cursor, processes, held};
    SystemInjection system{sim, clock, held, std::make_shared<RelativeCarry>(), nullptr, &sync};
    DeviceRoute route{state, system, sync, cursor, nullptr, nullptr};
};

// A keyboard report as the device got it: its modifier byte and its keys.
struct KeyboardReport {
    std::uint8_t modifiers = 0;
    std::vector<std::uint8_t> keys;
    friend bool operator==(const KeyboardReport&, const KeyboardReport&) = default;
};

// None for a report of another kind.
inline std::optional<KeyboardReport> keyboard_report(const platform::HidReport& r) {
    if (r[2] != report_id::kKeyboard) return std::nullopt;
    KeyboardReport out{r[3], {}};
    for (std::size_t i = 5; i <= 10; ++i) {
        if (r[i] != 0) out.keys.push_back(r[i]);
    }
    return out;
}

}  // namespace halvern::input::testing
