#include "app/src/helper/game_helper/watch.hpp"

#include <thread>

#include <fmt/format.h>

#include "app/src/helper/game_helper/files.hpp"
#include "app/src/helper/game_helper/installation.hpp"
#include "app/src/helper/game_helper/log_mirror.hpp"
#include "app/src/helper/game_helper/refresh.hpp"
#include "app/src/helper/game_helper/task.hpp"
#include "base/log/log.hpp"
#include "core/orchestrator/agent/agent.hpp"

namespace halvern::app::game_helper {

namespace {

constexpr std::uint32_t kStaleAfterS = kFreshStateMs / 1000;

std::int64_t whole_seconds(base::Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

std::string age_text(std::optional<std::uint64_t> newest_ms, std::uint64_t now_unix_ms) {
    if (!newest_ms) return "no state.json of it is there";
    std::uint64_t age_s = now_unix_ms > *newest_ms ? (now_unix_ms - *newest_ms) / 1000 : 0;
    return fmt::format("its newest state.json was written {} s ago", age_s);
}

}  // namespace

base::Duration restart_backoff(std::uint32_t restarts) {
    base::Duration d = std::chrono::seconds(60) * (1LL << std::min<std::uint32_t>(restarts, 8));
    return std::min<base::Duration>(d, std::chrono::seconds(960));
}

void GameHelperWatch::start() {
    auto& handle = *handle_;
    read_helper_log(handle);
    read_helper_task(handle, "the app started");
    std::optional<rec::HelperState> reported;
    if (auto state = handle.helper_state.copy()) reported = state->state;
    InstallSnapshot snapshot = handle.install.copy();
    bool enabled = false, game_only = false;
    InstallationView view;
    {
        std::lock_guard lock(handle.config->mutex);
        const auto& config = handle.config->settings.config;
        view = judge_installation(std::move(snapshot), config, reported);
        enabled = config.game_helper;
        game_only = config.game_only;
    }
    HLOG_INFO(kTarget, "game helper at the app's start", {"enabled", enabled}, {"game_only", game_only},
              {"launch", describe_game_launch(view.launch)}, {"mismatch", std::string(mismatch_text(view.verdict))},
              {"outdated", view.outdated});
    if (enabled && view.verdict == InstallVerdict::Matches) start_helper_task(handle, "the app started");
    auto now = clock_of(handle).now();
    record_at_ = state_at_ = log_at_ = now;
}

void GameHelperWatch::cycle() {
    auto& handle = *handle_;
    auto now = clock_of(handle).now();
    if (now - record_at_ >= kRecordEvery) {
        reread_record();
        record_at_ = now;
    }
    auto state_every = handle.signal.copy().on ? kStateEveryOn : kStateEveryOff;
    if (now - state_at_ >= state_every) {
        check_state(now);
        state_at_ = now;
    }
    if (now - log_at_ >= kLogEvery) {
        read_helper_log(handle);
        log_at_ = now;
    }
    learn_launcher(handle, launcher_);
    refresh_game_helper(handle, "");
}

void GameHelperWatch::reread_record() {
    auto& handle = *handle_;
    InstallSnapshot fresh = read_record_json(handle);
    std::lock_guard lock(handle.install.mutex);
    auto& held = handle.install.value;
    if (fresh.record == held.record && fresh.record_error == held.record_error) return;
    HLOG_INFO(kTarget, fmt::format("game helper: the installed record changed on disk: {}", describe_installation(fresh)));
    held.record = std::move(fresh.record);
    held.record_error = std::move(fresh.record_error);
}

void GameHelperWatch::check_state(base::Instant now) {
    auto& handle = *handle_;
    read_helper_state(handle);
    bool stale = !handle.helper_state.copy().has_value();
    bool helper_on = false;
    {
        std::lock_guard lock(handle.config->mutex);
        helper_on = handle.config->settings.config.game_helper;
    }
    InstallSnapshot snapshot = handle.install.copy();
    bool may_act = stale && helper_on && snapshot.record && snapshot.task != TaskState::NoTask;

    std::lock_guard restart_lock(handle.restart.mutex);
    auto& restart = handle.restart.value;
    if (!stale) {
        if (restart.restarts != 0) {
            HLOG_INFO(kTarget, "game helper: its state.json is fresh again after its task was started again",
                      {"restarts", restart.restarts});
        }
        restart.restarts = 0;
        restart.last_reason.reset();
        return;
    }
    if (!may_act) return;
    base::Duration since_look = now > restart.last_look ? now - restart.last_look : base::Duration::zero();
    if (since_look < restart_backoff(restart.restarts) || handle.sid_unknown || !handle.system) return;

    std::unique_lock change(handle.installation_change_lock, std::try_to_lock);
    if (!change.owns_lock()) {
        HLOG_TRACE(kTarget, "game helper: its state.json is stale, but a change is running: its task is looked at after it");
        return;
    }
    restart.last_look = now;
    std::string age = age_text(handle.newest_state_ms.copy(), base::unix_ms_now(clock_of(handle)));

    auto task = handle.system->helper_task_state(handle.user_sid);
    if (task) {
        std::lock_guard lock(handle.install.mutex);
        handle.install.value.task = *task;
    }
    std::string reason, message;
    if (task && *task == TaskState::NotRunning) {
        message = fmt::format("the helper is on and installed, {} (stale after {} s) and its task is not running: it "
                              "stopped (crashed, or ended)",
                              age, kStaleAfterS);
        restart.restarts += 1;
        auto started = handle.system->start_helper_task_now(handle.user_sid);
        auto next_look_in_s = whole_seconds(restart_backoff(restart.restarts));
        if (started) {
            HLOG_WARN(kTarget, fmt::format("game helper: its task started again — {}", message),
                      {"restart", restart.restarts}, {"next_look_in_s", next_look_in_s});
        } else {
            HLOG_WARN(kTarget, fmt::format("game helper: its task did not start again ({}) — {}", started.error(), message),
                      {"restart", restart.restarts}, {"next_look_in_s", next_look_in_s});
        }
        restart.last_reason.reset();
        return;
    }
    if (!task) {
        reason = "unread: " + task.error();
        message = fmt::format("{} and its task not read ({}): not started", age, task.error());
    } else if (*task == TaskState::NoTask) {
        reason = "absent";
        message = fmt::format("{} and its task is gone: nothing to start (Settings asks for the setup)", age);
    } else {
        reason = "running";
        message = fmt::format("{} (stale after {} s) while its task runs: the helper hangs, or cannot write its state; not "
                              "restarted",
                              age, kStaleAfterS);
    }
    if (restart.last_reason != reason) {
        HLOG_WARN(kTarget, fmt::format("game helper: the helper is on and installed, but {}", message));
    }
    restart.last_reason = std::move(reason);
}

void watch_game_helper(std::shared_ptr<GameHelperHandle> handle) {
    GameHelperWatch watch(std::move(handle));
    watch.start();
    while (true) {
        watch.cycle();
        std::this_thread::sleep_for(kCycle);
    }
}

}  // namespace halvern::app::game_helper
