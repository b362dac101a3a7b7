#pragma once
// What the driver set-up works with, handed to its commands as one managed
// state: Windows Installer, the input backend's driver side, the reader of
// the driver's presence, the clock and the pause of the polls, the logs and
// temporary folders, the server's record, the blocking pool and the
// carried package.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "app/src/helper/fakerinput_setup/presence.hpp"
#include "app/src/helper/fakerinput_setup/progress/progress.hpp"
#include "app/src/helper/fakerinput_setup/state/driver_backend.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "platform/windows_installer.hpp"

namespace halvern::base::rt {
class BlockingPool;
}

namespace halvern::app::fakerinput_setup {

struct SetupParts {
    std::shared_ptr<platform::WindowsInstaller> msi;
    std::shared_ptr<DriverBackend> backend;
    DriverReader* reader = nullptr;
    DeviceProbe probe;
    const base::Clock* clock = nullptr;
    std::function<void(base::Duration)> sleep;
    std::function<base::Result<std::filesystem::path>()> logs_dir;
    std::function<std::filesystem::path()> temp_dir;
    AgentEventRecorder record;
    base::rt::BlockingPool* pool = nullptr;
    std::span<const std::uint8_t> package;
    std::string package_sha256;
};

// $TMPDIR when set and not empty, else /tmp.
[[nodiscard]] std::filesystem::path process_temp_dir();

}  // namespace halvern::app::fakerinput_setup
