

#include "app/src/helper/game_helper/launch.hpp"
#include "app/src/helper/game_helper/setup/action.hpp"
#include "platform/env.hpp"
#include "platform/registry.hpp"
#include "platform/task_scheduler.hpp"

namespace halvern::app::game_helper {

SetupSystem system_setup_system() {
    const auto& env = platform::system_environment();
    SetupSystem system;
    system.program_files = platform::program_files(env);
    auto runs = platform::task_runs_dir(env);
    auto tasks = system.program_files / "Halvern" / "Tasks";
    system.connect = [tasks, runs]() -> std::expected<std::shared_ptr<platform::TaskScheduler>, std::string> {
        return platform::file_task_scheduler(tasks, runs);
    };
    // The owner is the user this copy runs as here: their hive is ours.
    static auto owner = platform::registry::user_hive(env);
    static auto machine = platform::registry::machine_hive(env);
    system.owner_hive = owner.get();
    system.machine_hive = machine.get();
    system.helper_bytes = carried_helper_bytes();
    system.helper_sha256 = std::string(carried_helper_sha256());
    system.clock = std::shared_ptr<const base::Clock>(&base::system_clock(), [](const base::Clock*) {});
    return system;
}

}  // namespace halvern::app::game_helper
