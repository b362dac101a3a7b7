#pragma once
// The game helper as the set-up hook starts it: the one handle, made with
// the owner's SID, its install folder and the task operations, and the
// watch's thread.

#include <filesystem>
#include <memory>

#include "app/src/helper/game_helper/handle.hpp"
#include "app/src/helper/game_helper/setup_service.hpp"
#include "base/thread.hpp"
#include "platform/user_sid.hpp"

namespace halvern::platform {
class Environment;
class NamedEvents;
}  // namespace halvern::platform

namespace halvern::app::game_helper {

struct GameHelperParts {
    platform::UserSidReader read_sid;
    std::filesystem::path program_files;
    std::shared_ptr<HelperSystem> system;
    std::shared_ptr<platform::ProcessTable> processes;
    std::shared_ptr<const base::Clock> clock;
    base::ThreadStarter start_thread;
    // Where the Allow signal is made; none: it is not made in this run.
    std::shared_ptr<platform::NamedEvents> events;
    LiveSessions live_sessions;
    core::agent::SessionDriver* session_driver = nullptr;
    // The heartbeats' launching flag, shared with the session driver; none:
    // the handle makes its own.
    std::shared_ptr<base::rt::Watch<bool>> launching;
};

// `{program_files}/Halvern/GameHelper/{sid}`, or "invalid owner SID".
[[nodiscard]] std::expected<std::filesystem::path, std::string> game_helper_install_dir(
    const std::filesystem::path& program_files, const std::string& sid);

// The handle alone, its thread not started.
[[nodiscard]] std::shared_ptr<GameHelperHandle> make_game_helper_handle(const GameHelperParts& parts,
                                                                        std::shared_ptr<core::agent::AgentControl> control);

[[nodiscard]] std::shared_ptr<setup::services::GameHelper> game_helper_service(GameHelperParts parts);
// Over this machine: the SID of the user id, the task stand-in under
// Program Files, the event file in the runtime folder, /proc and the system
// clock; `live_sessions` reads the session driver's game access table.
// The driver's parts the handle shares with it.
struct SessionDriverSide {
    LiveSessions live_sessions;
    core::agent::SessionDriver* driver = nullptr;
    std::shared_ptr<base::rt::Watch<bool>> launching;
};
[[nodiscard]] std::shared_ptr<setup::services::GameHelper> system_game_helper_service(const platform::Environment& env,
                                                                                     SessionDriverSide driver);

}  // namespace halvern::app::game_helper
