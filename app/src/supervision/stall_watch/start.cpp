/*
 * Builds the record that the ticker and the watch thread share, spawns the ticker on the runtime,
 * then starts the watch thread with its own copies of the handles. An empty seam falls back to the
 * machine's own part. The ticker goes first, so it runs whether or not the thread starts.
 */
#include "app/src/supervision/stall_watch/start.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "app/src/ground/capture_guard/capture_guard.hpp"
#include "app/src/supervision/stall_stack/signal_copy.hpp"
#include "app/src/supervision/stall_watch/loop.hpp"
#include "app/src/supervision/stall_watch/ticker.hpp"
#include "base/log/log.hpp"
#include "base/thread_stack.hpp"

namespace halvern::app::stall_watch {

void start_stall_watch(platform::shell::AppHandle& app, base::rt::Executor runtime, core::step_watch::StepWatch steps,
                       WorkerReader workers, const StallWatchSeams& seams) {
    base::rt::Timers& timers = seams.timers ? *seams.timers : base::rt::system_timers();
    const base::Instant started = timers.now();
    const bool on_main = seams.on_main_thread ? seams.on_main_thread() : capture_guard::on_main_thread();
    // A scripted answer need not match the real thread, so only the real check leads to the note.
    if (on_main && !seams.on_main_thread) stall_stack::note_main_thread();
    // gettid names the calling thread, so it is the main thread's id only when this runs there;
    // otherwise 0.
    auto record = std::make_shared<WatchRecord>(started, on_main ? static_cast<std::uint32_t>(::gettid()) : 0);

    // Detached: it ends by itself after the stop flag.
    (void)base::rt::spawn(runtime, "halvern-stall-ticker", run_ticker(record, timers));

    auto start = seams.start_thread ? seams.start_thread
                                    : base::detached_thread_starter(base::spawned_thread_stack_bytes());
    WatchLoop loop = seams.loop ? seams.loop : WatchLoop(stall_watch_loop);
    // The app goes in by address and must outlive the thread. The lambda moves its captures into
    // the loop, so it can run only once.
    auto started_thread = start("halvern-stall-watch", [loop, app = &app, runtime, record, steps, workers]() mutable {
        loop(app, runtime, NudgeState{}, std::move(record), std::move(steps), std::move(workers));
    });
    if (!started_thread) {
        HLOG_WARN("halvern_app_lib::system",
                  fmt::format("stall watch: its thread did not start ({}); a hung window, runtime or orchestrator goes "
                              "unsaid in the log, and the runtime is not nudged",
                              started_thread.error().display()));
    }
}

}  // namespace halvern::app::stall_watch
