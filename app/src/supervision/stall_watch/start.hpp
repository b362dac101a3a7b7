#pragma once
// The stall watch's start: the shared record, the runtime's ticker and the
// thread `halvern-stall-watch`.

#include <functional>
#include <memory>

#include "app/src/supervision/stall_watch/loop.hpp"
#include "app/src/supervision/stall_watch/watch_record.hpp"
#include "base/runtime/task.hpp"
#include "base/runtime/timers.hpp"
#include "base/thread.hpp"
#include "core/state/records/step_watch.hpp"

namespace halvern::platform::shell {
class AppHandle;
}

namespace halvern::app::stall_watch {

using WatchLoop = std::function<void(platform::shell::AppHandle*, base::rt::Executor, NudgeState,
                                     std::shared_ptr<WatchRecord>, core::step_watch::StepWatch, WorkerReader)>;

// What the start reaches; empty members are the machine's own.
struct StallWatchSeams {
    base::ThreadStarter start_thread;   // the spawned threads' stack
    base::rt::Timers* timers = nullptr;  // the system's
    std::function<bool()> on_main_thread;
    WatchLoop loop;  // `stall_watch_loop`
};

// Called once, on the main thread, by the set-up hook. A thread that cannot
// start is only logged; the ticker runs on without a reader.
// `workers` reads the runtime's workers' counters. On the main thread it
// also notes that thread for its stack.
void start_stall_watch(platform::shell::AppHandle& app, base::rt::Executor runtime, core::step_watch::StepWatch steps,
                       WorkerReader workers = {}, const StallWatchSeams& seams = {});

}  // namespace halvern::app::stall_watch
