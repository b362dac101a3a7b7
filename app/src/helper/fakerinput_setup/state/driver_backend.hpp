#pragma once
// The input backend's driver side as the driver set-up reaches it.

namespace halvern::app::fakerinput_setup {

class DriverBackend {
public:
    virtual ~DriverBackend() = default;
    // Opens the device for live sessions when it is there and none is open.
    virtual void refresh_driver() = 0;
    // Closes the open device before a removal; sessions go on without it.
    virtual void close_device_for_maintenance() = 0;
};

}  // namespace halvern::app::fakerinput_setup
