#include "app/src/updater/task/status_steps.hpp"

#include <fmt/format.h>

#include "app/src/updater/log_target.hpp"
#include "base/log/log.hpp"
#include "platform/shell/shell.hpp"

namespace halvern::app::updater::task {

bool read_auto_update(const core::agent::AgentControl& control) {
    if (!control.settings) return false;
    std::lock_guard lock(control.settings->mutex);
    return control.settings->settings.config.auto_update;
}

bool session_live(const core::agent::AgentControl& control) {
    if (!control.status) return false;
    std::lock_guard lock(control.status->mutex);
    return !control.status->status.live_sessions.empty();
}

namespace {

void send_status(UpdateLoop& loop, const UpdateStatus& status) {
    if (loop.with.emit) loop.with.emit(status);
}

std::string current_text(const UpdateLoop& loop) { return version::version_text(loop.current_version); }

}  // namespace

void publish_update_status(UpdateLoop& loop) {
    bool automatic = loop.control ? read_auto_update(*loop.control) : false;
    bool live = loop.control ? session_live(*loop.control) : false;
    UpdateStatus status;
    {
        std::lock_guard lock(loop.status->mutex);
        status = build_update_status(current_text(loop), std::nullopt, automatic, live, loop.status->record);
    }
    send_status(loop, status);
}

bool set_update_status(UpdateLoop& loop, UpdatePhase next, std::string_view why) {
    {
        std::unique_lock lock(loop.status->mutex);
        auto& record = loop.status->record;
        if (same_update_status(record.phase, next)) {
            lock.unlock();
            HLOG_TRACE(kTaskTarget, "updates: status unchanged", {"why", why});
            return false;
        }
        HLOG_DEBUG(kTaskTarget, "updates: status", {"from", phase_text(record.phase)}, {"to", phase_text(next)},
                   {"why", why});
        record.phase = std::move(next);
        record.progress.reset();
        record.seq += 1;
    }
    publish_update_status(loop);
    return true;
}

void send_download_progress(UpdateLoop& loop, ProgressThrottle& throttle, std::uint64_t received,
                            std::optional<std::uint64_t> total) {
    if (!total || *total == 0) return;
    std::uint64_t got = std::min(received, *total);
    std::uint64_t times = got > UINT64_MAX / 100 ? UINT64_MAX : got * 100;
    auto percent = static_cast<std::uint8_t>(std::min<std::uint64_t>(times / *total, 100));
    const base::Instant now = loop.now();
    if (throttle.last_percent) {
        if (percent == *throttle.last_percent) return;
        if (percent < 100 && now - throttle.last_at < kProgressEvery) return;
    }
    throttle.last_percent = percent;
    throttle.last_at = now;
    bool automatic = loop.control ? read_auto_update(*loop.control) : false;
    bool live = loop.control ? session_live(*loop.control) : false;
    UpdateStatus status;
    {
        std::lock_guard lock(loop.status->mutex);
        loop.status->record.progress = percent;
        loop.status->record.seq += 1;
        status = build_update_status(current_text(loop), std::nullopt, automatic, live, loop.status->record);
    }
    throttle.sent += 1;
    HLOG_TRACE(kTaskTarget, "updates: download progress sent to the window", {"percent", static_cast<unsigned>(percent)},
               {"received", received}, {"total", *total});
    send_status(loop, status);
}

void emit_update_status(platform::shell::AppHandle* app, const UpdateStatus& status) {
    std::string json = serialize_update_status(status);
    if (!app) {
        HLOG_DEBUG(kTaskTarget, "updates: status not sent to the window: no window shell");
        return;
    }
    auto posted = app->run_on_main_thread([app, json, state = status.state, seq = status.seq] {
        app->emit("update-status", json);
        HLOG_TRACE(kTaskTarget, "updates: status sent to the window", {"state", state}, {"seq", seq});
    });
    if (!posted) {
        HLOG_DEBUG(kTaskTarget, fmt::format("updates: status not sent to the window: {}", posted.error().display()));
    }
}

}  // namespace halvern::app::updater::task
