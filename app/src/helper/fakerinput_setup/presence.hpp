#pragma once
// Reading where the input driver stands without typing or moving
// anything: a probe of its device (opened and closed again) and the
// FakerInput products Windows Installer holds, the carried ProductCode's
// first, then those listed under its UpgradeCode.

#include <functional>
#include <memory>

#include "app/src/helper/fakerinput_setup/state/driver_state.hpp"
#include "input/fakerinput/platform/probe.hpp"
#include "platform/windows_installer.hpp"

namespace halvern::app::fakerinput_setup {

// One probe of the device, its handles closed again by the caller.
using DeviceProbe = std::function<input::FakerInputProbe()>;
// The probe over the installer's HID interfaces (none: never there).
[[nodiscard]] DeviceProbe hid_probe(std::shared_ptr<platform::WindowsInstaller> msi);

class PresenceReader final : public DriverReader {
public:
    PresenceReader(std::shared_ptr<platform::WindowsInstaller> msi, DeviceProbe probe);
    DriverPresence read_fakerinput_driver(std::string_view context) override;

private:
    // Whether the device answered; its handles are closed at once.
    bool probe_device();

    std::shared_ptr<platform::WindowsInstaller> msi_;
    DeviceProbe probe_;
};

}  // namespace halvern::app::fakerinput_setup
