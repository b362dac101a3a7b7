#pragma once
// The simulated FakerInput device with the state the channel keeps for it.

#include "input/fakerinput/channel.hpp"

namespace halvern::input::testing {

struct SimDevice {
    platform::SimFakerInputDevice io;
    platform::SimDesktopSystem desktop;
    ReportLimits limits;
    HidBackendState state{io, desktop, limits};
};

}  // namespace halvern::input::testing
