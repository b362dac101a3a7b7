#include "app/src/window/game_only/picker_command.hpp"

#include <unistd.h>

#include "platform/process_query.hpp"

namespace halvern::app::game_only {

using commands::Answer;
using commands::CallInputs;

ElevationAnswer QueriedProcesses::window_process_info(platform::WindowId window) {
    ElevationAnswer answer;
    answer.agent_elevated = query_.own_elevated();
    std::uint32_t pid = query_.window_process_id(window);
    if (pid == 0) {
        answer.window_elevated = base::fail("the window's process is not known");
        return answer;
    }
    auto process = query_.open_process(pid);
    if (!process) {
        answer.window_elevated = std::unexpected(process.error());
        return answer;
    }
    answer.window_elevated = query_.elevated(*process);
    (void)query_.close(*process);
    return answer;
}

void register_game_picker_command(commands::Dispatcher& d, WindowSystemOpener open) {
    d.plain("list_game_windows", [open](CallInputs&) -> Answer {
        auto windows = open();
        if (!windows) return std::unexpected(windows.error().display());
        auto query = platform::linux_process_query(**windows);
        QueriedProcesses processes(*query);
        ProcessDriverCells driver;
        auto entries = list_game_windows(PickerParts{**windows, driver, processes, static_cast<std::uint32_t>(::getpid())});
        if (!entries) return std::unexpected(entries.error().display());
        return picker_reply(*entries);
    });
}

}  // namespace halvern::app::game_only
