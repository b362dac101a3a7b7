/*
 * Runs the watch thread's loop and connects the Watcher and the nudge to the clock, the shell, the
 * runtime and the reports. A probe goes from the watch thread through run_on_main_thread to
 * answer_probe, which writes the record that a later look reads. A nudge goes through spawn to
 * nudge_task, which writes the counter that a later nudge_step reads. The stop flag is shared by
 * the loop, the Watcher and stop_stall_watch.
 */
#include "app/src/supervision/stall_watch/loop.hpp"

#include <unistd.h>

#include <chrono>

#include "app/src/diagnostics/auto/notes/stall_notes.hpp"
#include "app/src/supervision/stall_stack/capture.hpp"
#include "app/src/supervision/stall_watch/look.hpp"
#include "app/src/supervision/stall_watch/nudge.hpp"
#include "base/log/log.hpp"
#include "base/runtime/async.hpp"
#include "base/runtime/timers.hpp"
#include "platform/shell/shell.hpp"

namespace halvern::app::stall_watch {

namespace {

// The pointer is taken by value so that the coroutine frame shares ownership of the counter: a
// nudge may run after the loop has returned.
base::rt::Awaitable<void> nudge_task(std::shared_ptr<std::atomic<std::uint64_t>> ran, std::uint64_t number) {
    ran->exchange(number);
    co_return;
}

}  // namespace

// gettid names the calling thread, and look passes the stored id to the stack capture, so a call
// from another thread would point the capture at the wrong stack.
void answer_probe(WatchRecord& record, std::uint64_t number, std::uint64_t now_ms) {
    record.main_thread_id.store(static_cast<std::uint32_t>(::gettid()));
    record.answered_at_ms.store(now_ms);
    record.answered_seq.store(number);
}

bool stop_stall_watch(std::string_view why) {
    // The exchange lets only one of several concurrent callers find the flag unset and log.
    if (stop_flag().exchange(true)) return false;
    HLOG_DEBUG("halvern_app_lib::system", "stall watch stops", {"why", why});
    return true;
}

void stall_watch_loop(platform::shell::AppHandle* app, base::rt::Executor runtime, NudgeState nudges,
                      std::shared_ptr<WatchRecord> record, core::step_watch::StepWatch steps, WorkerReader workers) {
    HLOG_DEBUG("halvern_app_lib::system",
               "stall watch started: the main thread, the async runtime, its workers and the orchestrator's step are "
               "looked at, said only when one does not answer; the runtime is nudged from outside",
               {"look_every_ms", kLookEveryMs}, {"nudge_every_ms", kNudgeEveryMs}, {"runtime_tick_ms", kRuntimeTickMs},
               {"warn_after_ms", kWarnAfterMs}, {"error_after_ms", kErrorAfterMs}, {"error_every_s", kErrorEveryS},
               {"away_after_ms", kAwayAfterMs});
    // Declared before the seams and the Watcher, whose capture closure refers to it, so it is
    // destroyed after them.
    auto buffers = std::make_unique<stall_stack::CaptureBuffers>();
    auto now_ms = [&record] { return ms_since_epoch(*record, base::system_clock().now()); };

    LookSeams seams;
    // The queued closure shares ownership of the record, as it may run after this loop ends, and
    // it reads the clock when it runs, not when it is queued.
    seams.hand_probe = [app, record](std::uint64_t number) -> base::Result<void> {
        if (!app) return std::unexpected(base::Error("no window shell"));
        return app->run_on_main_thread([record, number] {
            answer_probe(*record, number, ms_since_epoch(*record, base::system_clock().now()));
        });
    };
    seams.capture_stack = [&buffers](std::uint32_t thread, std::uint64_t silent_ms) {
        stall_stack::capture_main_stack(thread, silent_ms, *buffers);
    };
    seams.note_stall = [](std::string_view side) { diagnostics::auto_reports::note_stall_for_reports(side); };
    seams.workers = std::move(workers);
    seams.step = [steps] { return steps ? core::step_watch::current_step(steps) : std::nullopt; };
    seams.stop = &stop_flag();
    Watcher watcher(record, std::move(seams), now_ms());

    SpawnNudge spawn = [&runtime, ran = nudges.ran](std::uint64_t number) {
        (void)base::rt::spawn(runtime, "halvern-stall-nudge", nudge_task(ran, number));
    };
    // The flag is tested right after the sleep, so a stop set meanwhile prevents a further nudge
    // or look. Looking on even steps gives the 2000 ms of kLookEveryMs; the sleep, the modulus and
    // the constants must change together.
    for (std::uint64_t step = 1;; ++step) {
        base::rt::blocking_sleep_for(std::chrono::seconds(1));
        if (stop_flag().load()) break;
        nudge_step(nudges, base::system_clock().now(), spawn);
        if (step % 2 == 0) (void)watcher.look(now_ms());
    }
    HLOG_TRACE("halvern_app_lib::stall_watch", "stall watch: its thread stops");
}

}  // namespace halvern::app::stall_watch
