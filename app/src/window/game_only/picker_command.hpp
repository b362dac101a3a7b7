#pragma once
// The page's "list_game_windows": the game picker's windows read from the
// desktop (X11) and the processes behind them (/proc), with the driver's
// state as the window last read it.

#include <functional>
#include <memory>

#include "app/src/ground/commands/dispatcher.hpp"
#include "app/src/window/game_only/game_picker.hpp"
#include "platform/process_query.hpp"

namespace halvern::app::game_only {

// The driver cells as the driver set-up keeps them: whether the last
// status read failed, and the state the last reading saw.
struct ProcessDriverCells final : DriverCells {
    bool check_failed() const override { return fakerinput_setup::status_check_failed().load(); }
    std::optional<fakerinput_setup::DriverState> last_state() const override {
        return fakerinput_setup::last_driver_state();
    }
};

// Whether a window's process and this agent run elevated, from the
// process queries.
class QueriedProcesses final : public ProcessInfo {
public:
    explicit QueriedProcesses(platform::ProcessQuery& query) : query_(query) {}
    ElevationAnswer window_process_info(platform::WindowId window) override;

private:
    platform::ProcessQuery& query_;
};

using WindowSystemOpener = std::function<base::Result<std::unique_ptr<platform::WindowSystem>>()>;

void register_game_picker_command(commands::Dispatcher& dispatcher, WindowSystemOpener open = [] {
    return platform::open_x11_windows();
});

}  // namespace halvern::app::game_only
