#include "app/src/helper/fakerinput_setup/system_driver.hpp"

#include "platform/env.hpp"

namespace halvern::app::fakerinput_setup {

const std::shared_ptr<platform::WindowsInstaller>& program_installer() {
    static const auto* installer =
        new std::shared_ptr<platform::WindowsInstaller>(platform::windows_installer(platform::system_environment()));
    return *installer;
}

DriverReader& system_driver_reader() {
    static auto* reader = new PresenceReader(program_installer(), hid_probe(program_installer()));
    return *reader;
}

}  // namespace halvern::app::fakerinput_setup
