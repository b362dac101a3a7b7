#pragma once
// The frame every command that changes the helper's installation shares:
// only the main window may ask, the work runs on the blocking pool while
// the command's task waits, and a worker that does not finish answers
// "failed".

#include <cstdint>
#include <optional>
#include <string>

namespace halvern::base::rt {
class BlockingPool;
}
namespace halvern::app::commands {
class Dispatcher;
}
namespace halvern::platform::shell {
class AppHandle;
}

namespace halvern::app::game_helper {

// True for the label "main"; otherwise the warning with `window`.
[[nodiscard]] bool require_main_window(const std::string& label);
// The main window's native handle, or none (a debug line says why).
[[nodiscard]] std::optional<std::uintptr_t> main_window_handle(platform::shell::AppHandle* app, const std::string& label);

// `set_game_helper`.
void register_game_helper_commands(commands::Dispatcher& dispatcher, base::rt::BlockingPool& pool);

}  // namespace halvern::app::game_helper
