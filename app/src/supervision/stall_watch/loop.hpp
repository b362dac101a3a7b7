#pragma once
// The body of the thread `halvern-stall-watch`: a step a second (a nudge of
// the runtime), a look at every second step, until the stop flag.

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "app/src/supervision/stall_watch/watch_record.hpp"
#include "base/runtime/task.hpp"
#include "base/runtime/worker_counters.hpp"
#include "core/state/records/step_watch.hpp"

namespace halvern::platform::shell {
class AppHandle;
}

namespace halvern::app::stall_watch {

// The runtime's workers' counters, by index (the same list every time).
using WorkerReader = std::function<std::vector<base::rt::WorkerSample>()>;

void stall_watch_loop(platform::shell::AppHandle* app, base::rt::Executor runtime, NudgeState nudges,
                      std::shared_ptr<WatchRecord> record, core::step_watch::StepWatch steps, WorkerReader workers);

// The probe closure, run on the main thread: notes the thread, then the
// time, then the number (a look that sees the number sees its time).
void answer_probe(WatchRecord& record, std::uint64_t number, std::uint64_t now_ms);

// Sets the stop flag; the first call logs "stall watch stops". True when
// this call set it.
bool stop_stall_watch(std::string_view why);

}  // namespace halvern::app::stall_watch
