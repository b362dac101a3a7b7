#include <fmt/format.h>

#include "app/src/updater/handover.hpp"
#include "app/src/updater/log_target.hpp"
#include "app/src/updater/maintenance/maintenance.hpp"
#include "app/src/updater/task/blocking.hpp"
#include "app/src/updater/task/conditions.hpp"
#include "app/src/updater/task/status_steps.hpp"
#include "base/log/log.hpp"
#include "base/runtime/async.hpp"

namespace halvern::app::updater::task {

namespace {

using setup::services::SwapOutcome;
using setup::services::SwapRequest;

inline constexpr std::chrono::seconds kWatchdogTimeout{180};

// The failure codes recorded as the strike's reason.
inline constexpr const char* kExeUnknown = "exe_unknown";
inline constexpr const char* kPrepareFailed = "prepare_failed";
inline constexpr const char* kSwapFailed = "swap_failed";

// Held while the step itself holds the maintenance flag: an early stop
// releases it.
struct MaintenanceHold {
    bool held = true;
    ~MaintenanceHold() {
        if (held) maintenance::release_maintenance();
    }
};

// Set with the apply mark: an early stop before a hand-over ends the apply.
struct ApplyMarkHold {
    bool armed = false;
    ~ApplyMarkHold() {
        if (armed) end_apply_without_handover(false);
    }
};

struct NotApplied {
    std::string code;
    std::string text;
};
struct JobFailed {
    std::string text;
};
using Outcome = std::variant<SwapOutcome::HandedOver, SwapOutcome::StoppedAtLastMoment, NotApplied, JobFailed>;

bool hidden_from(const WindowAnswer& answer) {
    if (!answer) {
        HLOG_DEBUG(kTaskTarget, "updates: the window thread did not say; the window taken as shown");
        return false;
    }
    if (std::holds_alternative<main_thread::NoMainWindow>(*answer)) {
        HLOG_DEBUG(kTaskTarget, "updates: no main window; taken as shown");
        return false;
    }
    if (const auto* error = std::get_if<std::string>(&*answer)) {
        HLOG_DEBUG(kTaskTarget, fmt::format("updates: the window's visibility unknown ({}); taken as shown", *error));
        return false;
    }
    bool visible = std::get<bool>(*answer);
    HLOG_DEBUG(kTaskTarget, "updates: the window's visibility, for the new version", {"visible", visible});
    return !visible;
}

void after_hand_over(UpdateLoop& loop) {
    auto& with = loop.with;
    base::ThreadStarter start = with.start_thread ? with.start_thread : base::detached_thread_starter();
    if (with.exit_timer) (void)start("", with.exit_timer);
    base::Result<void> goodbye = std::unexpected(base::Error("no goodbye in this run"));
    if (with.goodbye && loop.control) {
        goodbye = start("halvern-update-goodbye", [goodbye_body = with.goodbye, control = *loop.control]() mutable {
            goodbye_body(std::move(control));
        });
    }
    if (!goodbye) {
        HLOG_WARN(kTaskTarget, fmt::format("updates: no thread for the goodbye ({}); exiting without it (the exit says "
                                           "«quit» instead)",
                                           goodbye.error().display()));
        if (with.exit_now) with.exit_now();
    }
}

}  // namespace

base::rt::Awaitable<void> install_update(UpdateLoop& loop) {
    if (!loop.downloaded) co_return;
    DownloadedUpdate update = std::move(*loop.downloaded);
    loop.downloaded.reset();
    const std::string vt = version::version_text(update.version);
    const std::string from = version::version_text(loop.current_version);
    (void)set_update_status(loop, phase::Installing{vt}, "nothing in the way: installing");

    Outcome outcome{JobFailed{}};
    std::optional<DownloadedUpdate> back;
    if (!maintenance::claim_maintenance()) {
        outcome = SwapOutcome::StoppedAtLastMoment{DeferReason::Maintenance, "FakerInput maintenance is already running"};
        back = std::move(update);
    } else {
        MaintenanceHold hold;
        auto exe = loop.with.exe_path ? loop.with.exe_path()
                                      : base::Result<std::filesystem::path>(std::unexpected(base::Error("no way to ask")));
        if (!exe) {
            // the hold releases the flag
            outcome = NotApplied{kExeUnknown,
                                 fmt::format("this exe's path is unknown ({}); cannot apply", exe.error().display())};
        } else {
            WindowAnswer answer;
            if (loop.with.window_visible) answer = co_await loop.with.window_visible();
            bool hidden = hidden_from(answer);
            HLOG_INFO(kTaskTarget, "updates: applying", {"from", from}, {"to", vt}, {"exe", exe->string()},
                      {"hidden", hidden});
            ApplyMarkHold mark;
            set_apply_mark();
            mark.armed = true;
            SwapRequest request{std::move(update), *exe, loop.updates_dir, from, vt, hidden, kWatchdogTimeout,
                                *loop.control};
            hold.held = false;  // the job holds the flag from here and clears it when it ends
            auto job = [swap = loop.with.swap, request = std::move(request)]() mutable -> SwapOutcome {
                struct Release {
                    ~Release() { maintenance::release_maintenance(); }
                } release;
                if (!swap) return SwapOutcome{SwapOutcome::NotApplied{true, "no exe swap in this build"}, std::move(request.update)};
                return swap->swap_exe(std::move(request));
            };
            auto joined = co_await base::rt::spawn_blocking(*loop.with.blocking, "the exe swap", std::move(job));
            if (!joined) {
                outcome = JobFailed{joined.error().display()};
            } else {
                back = std::move(joined->update);
                if (const auto* h = std::get_if<SwapOutcome::HandedOver>(&joined->v)) {
                    outcome = *h;
                } else if (const auto* s = std::get_if<SwapOutcome::StoppedAtLastMoment>(&joined->v)) {
                    outcome = *s;
                } else {
                    const auto& n = std::get<SwapOutcome::NotApplied>(joined->v);
                    outcome = NotApplied{n.before_swap ? kPrepareFailed : kSwapFailed, n.message};
                }
            }
            mark.armed = false;
            if (!std::holds_alternative<SwapOutcome::HandedOver>(outcome)) end_apply_without_handover(false);
        }
    }

    if (const auto* h = std::get_if<SwapOutcome::HandedOver>(&outcome)) {
        HLOG_INFO(kTaskTarget, fmt::format("updates: the watchdog took over; exiting so it can start {}", vt),
                  {"watchdog_pid", h->watchdog_pid}, {"to", vt});
        auto work = [record = loop.with.record_exit] {
            if (record) record();
            return true;
        };
        (void)co_await run_update_blocking(*loop.with.blocking, loop.timers(), "record the update's exit", std::move(work));
        after_hand_over(loop);
        co_return;
    }
    if (const auto* s = std::get_if<SwapOutcome::StoppedAtLastMoment>(&outcome)) {
        Conditions c = co_await current_update_conditions(loop, loop.owner_asked);
        ApplyDecision again = decide_on(c);
        DeferReason shown = std::holds_alternative<GoAhead>(again) ? s->hold : std::get<DeferReason>(again);
        HLOG_INFO(kTaskTarget, fmt::format("updates: not installed at the last moment: {}; waiting again", s->text),
                  {"version", vt}, {"reason", defer_reason_text(shown)});
        loop.last_decision.reset();
        if (back) {
            loop.downloaded = std::move(*back);
            (void)set_update_status(loop, phase::Ready{vt, shown}, "installing stopped at the last moment");
        } else {
            HLOG_ERROR(kTaskTarget, "updates: the download did not come back from a stop; retried at the next check",
                       {"version", vt});
            loop.next_check_at = loop.now() + base::Duration(kCheckAfterFailure);
            (void)set_update_status(loop, phase::Blocked{vt}, "the download was lost");
        }
        co_return;
    }
    if (const auto* n = std::get_if<NotApplied>(&outcome)) {
        HLOG_ERROR(kTaskTarget, fmt::format("updates: not applied: {}", n->text), {"version", vt}, {"strike", n->code});
        auto work = [dir = loop.updates_dir, version = vt, code = n->code,
                     now_ms = loop.with.wall_ms ? loop.with.wall_ms() : base::unix_ms_now()] {
            return record_update_failure(dir, version, code, now_ms);
        };
        auto recorded =
            co_await run_update_blocking(*loop.with.blocking, loop.timers(), "record a failure in state.json", std::move(work));
        if (!recorded) HLOG_WARN(kTaskTarget, fmt::format("updates: failure not recorded: {}", recorded.error()));
        loop.held_back.reset();
        loop.owner_asked = false;
        (void)set_update_status(loop, phase::Blocked{vt}, "installing failed");
        co_return;
    }
    const auto& failed = std::get<JobFailed>(outcome);
    HLOG_ERROR(kTaskTarget, fmt::format("updates: the apply task failed: {}; the downloaded update is dropped", failed.text),
               {"version", vt});
    loop.next_check_at = loop.now() + base::Duration(kCheckAfterFailure);
    loop.owner_asked = false;
    (void)set_update_status(loop, phase::Blocked{vt}, "the apply task failed");
}

}  // namespace halvern::app::updater::task
