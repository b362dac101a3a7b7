#pragma once
// The body of the thread `halvern-stall-watch`.

#include <memory>

#include "app/src/stall_watch/watch_record.hpp"
#include "base/runtime/task.hpp"
#include "core/state/records/step_watch.hpp"

namespace halvern::platform::shell {
class AppHandle;
}

namespace halvern::app::stall_watch {

// Looks at the main thread (through `app`), the runtime (nudged through
// `runtime`), its workers and the orchestrator's step until the stop flag
// is set; this build only waits for the flag, a second at a time.
void stall_watch_loop(platform::shell::AppHandle* app, base::rt::Executor runtime, NudgeState nudges,
                      std::shared_ptr<WatchRecord> record, core::step_watch::StepWatch steps);

}  // namespace halvern::app::stall_watch
