#pragma once
// The program's one Windows Installer (the simulation the environment
// names, or the PC with nothing installed) and the driver reader over it,
// whose probe walks the same HID interfaces as the input backend.

#include <memory>

#include "app/src/helper/fakerinput_setup/presence.hpp"

namespace halvern::app::fakerinput_setup {

[[nodiscard]] const std::shared_ptr<platform::WindowsInstaller>& program_installer();
[[nodiscard]] DriverReader& system_driver_reader();

}  // namespace halvern::app::fakerinput_setup
