#pragma once
// What the set-up hook asks of logging and process supervision beyond the
// orchestrator's own supervision: the autostart entry's start-up check and
// the stall watch.

#include <memory>

#include "core/orchestrator/agent/agent.hpp"
#include "core/state/records/step_watch.hpp"
#include "platform/shell/shell.hpp"

namespace halvern::app::setup::services {

class Supervision {
public:
    virtual ~Supervision() = default;
    // Synchronous, on the main thread; it logs its own outcome.
    virtual void check_autostart_at_startup(std::shared_ptr<core::agent::SharedSettings> settings) = 0;
    // The thread `halvern-stall-watch` with the orchestrator's step record;
    // it logs its own failure.
    virtual void start_stall_watch(platform::shell::AppHandle& app, core::step_watch::StepWatch steps) = 0;
};

}  // namespace halvern::app::setup::services
