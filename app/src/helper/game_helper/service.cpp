#include "app/src/helper/game_helper/service.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "app/src/helper/game_helper/log_mirror.hpp"
#include "app/src/helper/game_helper/signal.hpp"
#include "app/src/helper/game_helper/task.hpp"
#include "app/src/helper/game_helper/watch.hpp"
#include "base/log/log.hpp"
#include "core/orchestrator/agent/agent.hpp"
#include "game-helper/record/checks.hpp"
#include "platform/elevation.hpp"
#include "platform/env.hpp"
#include "platform/named_event.hpp"
#include "platform/process.hpp"
#include "platform/single_instance.hpp"
#include "platform/task_scheduler.hpp"

namespace halvern::app::game_helper {

namespace {

class Service final : public setup::services::GameHelper {
public:
    explicit Service(GameHelperParts parts) : parts_(std::move(parts)) {}

    std::shared_ptr<GameHelperHandle> start_game_helper(std::shared_ptr<core::agent::AgentControl> control) override {
        auto handle = make_game_helper_handle(parts_, std::move(control));
        if (parts_.events) {
            make_allow_signal(*handle, *parts_.events);
        } else {
            HLOG_ERROR(kTarget, "game helper: the signal was not made (no named events here); the helper never acts in this run");
        }
        auto starter = parts_.start_thread ? parts_.start_thread : base::detached_thread_starter();
        auto started = starter(setup::services::kGameHelperThread, [handle] { watch_game_helper(handle); });
        if (!started) {
            HLOG_ERROR(kTarget, fmt::format("game helper: its thread did not start ({}); the signal stays off in this run",
                                            started.error().display()));
        }
        return handle;
    }

private:
    GameHelperParts parts_;
};

}  // namespace

std::expected<std::filesystem::path, std::string> game_helper_install_dir(const std::filesystem::path& program_files,
                                                                          const std::string& sid) {
    if (!rec::is_valid_sid(sid)) return std::unexpected(std::string("invalid owner SID"));
    return program_files / "Halvern" / "GameHelper" / sid;
}

std::shared_ptr<GameHelperHandle> make_game_helper_handle(const GameHelperParts& parts,
                                                          std::shared_ptr<core::agent::AgentControl> control) {
    auto handle = std::make_shared<GameHelperHandle>();
    handle->clock = parts.clock;
    handle->processes = parts.processes;
    handle->system = parts.system;
    handle->live_sessions = parts.live_sessions;
    handle->session_driver = parts.session_driver;
    if (parts.launching) handle->launching = parts.launching;
    if (control) handle->config = control->settings;
    if (!handle->config) handle->config = std::make_shared<core::agent::SharedSettings>();
    const auto& clock = clock_of(*handle);
    handle->made_at = clock.now();
    handle->restart.value.last_look = handle->made_at;
    handle->control = std::move(control);

    auto sid = parts.read_sid ? parts.read_sid() : std::expected<std::string, std::string>(std::unexpected(std::string("no SID reader")));
    if (!sid) {
        handle->sid_unknown = true;
        handle->user_sid = sid.error();
        handle->install_dir = sid.error();
    } else {
        handle->user_sid = *sid;
        if (auto dir = game_helper_install_dir(parts.program_files, *sid)) {
            handle->install_dir = *dir;
        } else {
            handle->install_dir = dir.error();
        }
    }
    if (const auto* folder = install_folder(*handle)) handle->mirrored_logs.value = helper_logs(*folder, clock.wall_unix_ms());
    return handle;
}

std::shared_ptr<setup::services::GameHelper> game_helper_service(GameHelperParts parts) {
    return std::make_shared<Service>(std::move(parts));
}

std::shared_ptr<setup::services::GameHelper> system_game_helper_service(const platform::Environment& env,
                                                                         SessionDriverSide driver) {
    auto program_files = platform::program_files(env);
    const std::filesystem::path runs = platform::task_runs_dir(env);
    GameHelperParts parts;
    // The runtime folder, where the single-instance lock lies too.
    if (auto dir = platform::instance_dir(env)) parts.events = platform::file_named_events(*dir);
    parts.live_sessions = std::move(driver.live_sessions);
    parts.session_driver = driver.driver;
    parts.launching = std::move(driver.launching);
    parts.read_sid = [] { return platform::read_user_sid(); };
    // No elevation prompt here: the simulation answers as the environment says.
    std::shared_ptr<platform::Elevation> elevation;
    if (auto answer = platform::sim_elevation_answer(env.get("HALVERN_SIM_ELEVATION"))) {
        elevation = platform::sim_elevation(*answer);
    }
    parts.system = scheduler_helper_system(platform::file_task_scheduler(program_files / "Halvern" / "Tasks", runs),
                                           std::move(elevation));
    parts.processes = platform::linux_process_table();
    parts.program_files = std::move(program_files);
    return game_helper_service(std::move(parts));
}

}  // namespace halvern::app::game_helper
