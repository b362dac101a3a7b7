#pragma once
// The set-up hook's two facts once the queue is installed: how the previous
// process crashed (when it panicked and its record tells enough), then that
// this one started.

#include "core/state/config/build_info.hpp"
#include "core/state/records/agent_events/queue.hpp"
#include "core/state/records/run_state/run_state.hpp"

namespace halvern::core::run_state {

// `first_run`: this process made a new device identity; `autostart`: it was
// started by the autostart entry. Without a run state nothing is recorded.
void record_start_events(const RunState* state, const build_info::BuildInfo& build, bool first_run,
                         bool autostart, agent_events::QueueSlot& slot = agent_events::installed_queue());

}  // namespace halvern::core::run_state
