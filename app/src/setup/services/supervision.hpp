#pragma once
// What the set-up hook asks of logging and process supervision beyond the
// orchestrator's own supervision: the former autostart entry's check and
// the stall watch.

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/orchestrator/agent/agent.hpp"
#include "platform/shell/shell.hpp"

namespace halvern::app::setup::services {

// Advanced by the orchestrator as it makes progress; the stall watch reads it.
using ProgressMarker = std::shared_ptr<std::atomic<std::uint64_t>>;

class Supervision {
public:
    virtual ~Supervision() = default;
    virtual void check_legacy_autostart(std::shared_ptr<core::agent::SharedSettings> settings) = 0;
    // The thread `halvern-stall-watch`; it logs its own failure.
    virtual void start_stall_watch(platform::shell::AppHandle& app, ProgressMarker progress) = 0;
};

}  // namespace halvern::app::setup::services
