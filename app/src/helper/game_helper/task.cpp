#include "app/src/helper/game_helper/task.hpp"

#include <fmt/format.h>

#include "app/src/helper/game_helper/files.hpp"
#include "app/src/helper/game_helper/installation.hpp"
#include "app/src/helper/game_helper/refresh.hpp"
#include "base/log/log.hpp"
#include "platform/elevation.hpp"
#include "platform/process.hpp"
#include "platform/task_scheduler.hpp"

namespace halvern::app::game_helper {

namespace {

class SchedulerHelperSystem final : public HelperSystem {
public:
    SchedulerHelperSystem(std::shared_ptr<platform::TaskScheduler> scheduler, std::shared_ptr<platform::Elevation> elevation)
        : scheduler_(std::move(scheduler)), elevation_(std::move(elevation)) {}

    std::expected<ElevatedRun, std::string> shell_execute_elevated(const std::vector<std::string>& args,
                                                                  std::optional<std::uintptr_t> owner_window,
                                                                  base::Duration limit) override {
        auto exe = platform::this_program_path();
        if (!exe) return std::unexpected(fmt::format("this exe's path: {}", exe.error().display()));
        if (!elevation_) return std::unexpected(std::string("the elevated setup did not start: no elevation here"));
        auto started = elevation_->start(*exe, quote_windows_arguments(args), owner_window);
        if (!started) {
            if (started.error().cancelled) return ElevatedRun{ElevatedRun::Kind::Declined, 0};
            return std::unexpected(fmt::format("the elevated setup did not start: {}", started.error().text));
        }
        if (!*started) return std::unexpected(std::string("Windows started the setup but returned no process"));
        auto waited = (*started)->wait(limit);
        if (!waited) return std::unexpected(fmt::format("the setup's exit code: {}", waited.error()));
        if (!*waited) return ElevatedRun{ElevatedRun::Kind::TimedOut, 0};
        return ElevatedRun{ElevatedRun::Kind::Exited, **waited};
    }

    std::expected<TaskState, std::string> helper_task_state(const std::string& sid) override {
        auto state = scheduler_->task_state(helper_task_name(sid));
        if (!state) return std::unexpected(std::move(state.error()));
        switch (*state) {
            case platform::TaskRunState::Running: return TaskState::Running;
            case platform::TaskRunState::NoTask: return TaskState::NoTask;
            case platform::TaskRunState::NotRunning: return TaskState::NotRunning;
        }
        return TaskState::NotRunning;
    }

    std::expected<void, std::string> start_helper_task_now(const std::string& sid) override {
        return scheduler_->run_task(helper_task_name(sid));
    }

private:
    std::shared_ptr<platform::TaskScheduler> scheduler_;
    std::shared_ptr<platform::Elevation> elevation_;
};

std::string dir_text(const GameHelperHandle& handle) {
    if (const auto* folder = install_folder(handle)) return folder->string();
    return fmt::format("unknown ({})", std::get<std::string>(handle.install_dir));
}

}  // namespace

const base::Clock& clock_of(const GameHelperHandle& handle) { return handle.clock ? *handle.clock : base::system_clock(); }

std::string helper_task_name(const std::string& sid) { return "Halvern Game Helper " + sid; }

std::shared_ptr<HelperSystem> scheduler_helper_system(std::shared_ptr<platform::TaskScheduler> scheduler,
                                                      std::shared_ptr<platform::Elevation> elevation) {
    return std::make_shared<SchedulerHelperSystem>(std::move(scheduler), std::move(elevation));
}

void read_helper_task(GameHelperHandle& handle, const std::string& why) {
    InstallSnapshot snapshot = read_record_json(handle);
    if (handle.sid_unknown || !handle.system) {
        snapshot.task = TaskState::NotRead;
    } else if (auto task = handle.system->helper_task_state(handle.user_sid)) {
        snapshot.task = *task;
    } else {
        snapshot.task = TaskState::NotRead;
        HLOG_WARN(kTarget, fmt::format("game helper: its task not read ({}): {}", why, task.error()));
    }
    read_helper_state(handle);
    std::string state = "-";
    if (auto fresh = handle.helper_state.copy()) {
        state = fmt::format("{} ({})", rec::helper_state_text(fresh->state), fresh->reason);
    }
    HLOG_INFO(kTarget, fmt::format("game helper installation read ({}): {}", why, describe_installation(snapshot)),
              {"dir", dir_text(handle)}, {"carried_revision", kCarriedRevision},
              {"carried_exe", std::string(carried_helper_sha256())}, {"state", std::move(state)});
    handle.install.set(std::move(snapshot));
    refresh_game_helper(handle, why);
}

void start_helper_task(GameHelperHandle& handle, const std::string& why) {
    if (handle.sid_unknown || !handle.system) return;
    switch (handle.install.copy().task) {
        case TaskState::NotRunning:
            if (auto started = handle.system->start_helper_task_now(handle.user_sid)) {
                HLOG_INFO(kTarget, fmt::format("game helper: its task started ({})", why));
            } else {
                HLOG_WARN(kTarget, fmt::format("game helper: its task did not start ({}): {}", why, started.error()));
            }
            break;
        case TaskState::Running: HLOG_DEBUG(kTarget, fmt::format("game helper: its task is running ({})", why)); break;
        case TaskState::NoTask:
        case TaskState::NotRead: HLOG_DEBUG(kTarget, fmt::format("game helper: no task to start ({})", why)); break;
    }
}

}  // namespace halvern::app::game_helper
