#pragma once
// The frame every command that changes the helper's installation shares:
// only the main window may ask, the work runs on the blocking pool while
// the command's task waits, and a worker that does not finish answers
// "failed".

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/shell/file_dialog.hpp"

namespace halvern::base::rt {
class BlockingPool;
}
namespace halvern::app::commands {
class Dispatcher;
}

namespace halvern::app::game_helper {

// True for the label "main"; otherwise the warning with `window`.
[[nodiscard]] bool require_main_window(const std::string& label);
// The main window's native handle, or none (a debug line says why).
[[nodiscard]] std::optional<std::uintptr_t> main_window_handle(platform::shell::AppHandle* app, const std::string& label);

// The file dialog a call of that shell opens.
using FileDialogOpener = std::function<std::shared_ptr<platform::FileDialog>(platform::shell::AppHandle&)>;

// `set_game_helper`, `choose_game_launch`, `update_game_helper` and
// `apply_found_launch`.
void register_game_helper_commands(commands::Dispatcher& dispatcher, base::rt::BlockingPool& pool,
                                   FileDialogOpener dialogs = platform::shell::shell_file_dialog);

}  // namespace halvern::app::game_helper
