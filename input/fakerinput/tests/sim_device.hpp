#pragma once
// The simulated FakerInput device with the state the channel keeps for it.

#include <memory>

#include "input/fakerinput/channel.hpp"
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

}  // namespace halvern::input::testing
