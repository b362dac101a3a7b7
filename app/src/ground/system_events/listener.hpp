#pragma once
// The thread `halvern-system-events`: it sets its source up, says so, and
// hands every event to the procedure until the source ends.

#include <functional>
#include <memory>

#include "app/src/ground/system_events/procedure.hpp"
#include "base/thread.hpp"
#include "platform/system_events.hpp"

namespace halvern::app::system_events {

// The thread's body over a source.
void system_events_thread(platform::system_events::EventSource& source, const ProcedureOutlets& outlets);

using SourceOpener = std::function<std::unique_ptr<platform::system_events::EventSource>()>;

// Once per process: keeps `control` as the agent to tell and starts the
// thread over the source `open` gives (logind's by default).
void start_system_events(std::shared_ptr<core::agent::AgentControl> control,
                         SourceOpener open = platform::system_events::open_logind_source,
                         const base::ThreadStarter& starter = base::detached_thread_starter());

}  // namespace halvern::app::system_events
