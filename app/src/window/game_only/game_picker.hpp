#pragma once
// The body of the page's command "list_game_windows": the windows the
// owner can choose as the game, with each one's exe path, exe name, class
// and title, sorted, and the «Нужен драйвер» label beside a window that runs
// as administrator when this agent does not and the input driver is
// missing.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/src/helper/fakerinput_setup/state/driver_state.hpp"
#include "base/error.hpp"
#include "platform/windows.hpp"

namespace halvern::app::game_only {

struct GamePickerEntry {
    std::string exe_path;
    std::string exe_name;
    std::string window_class;
    std::string title;
    bool needs_driver = false;
    platform::WindowId hwnd = 0;  // not part of the reply
    std::uint32_t pid = 0;
};

// What the picker knows of the driver, read from the driver side's cells.
class DriverCells {
public:
    virtual ~DriverCells() = default;
    [[nodiscard]] virtual bool check_failed() const = 0;
    [[nodiscard]] virtual std::optional<fakerinput_setup::DriverState> last_state() const = 0;
};

// Whether a window's process, and this agent, run elevated (as root here).
struct ElevationAnswer {
    base::Result<bool> window_elevated = false;
    base::Result<bool> agent_elevated = false;
};
class ProcessInfo {
public:
    virtual ~ProcessInfo() = default;
    [[nodiscard]] virtual ElevationAnswer window_process_info(platform::WindowId window) = 0;
};

struct PickerParts {
    platform::WindowSystem& windows;
    DriverCells& driver;
    ProcessInfo& processes;
    std::uint32_t own_pid = 0;
};

[[nodiscard]] base::Result<std::vector<GamePickerEntry>> list_game_windows(const PickerParts& parts);

// The reply: a JSON array of {exe_path, exe_name, window_class, title,
// needs_driver}.
[[nodiscard]] std::string picker_reply(const std::vector<GamePickerEntry>& entries);

}  // namespace halvern::app::game_only
