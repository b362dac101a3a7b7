#pragma once
// What start-up settles for the whole run and lends to every supervisor
// step beside the state: the process the helper last launched, the pids
// whose integrity level was logged, the UI Automation object and this
// process's session, and what the tick reaches the desktop through.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "game-helper/supervisor/seams.hpp"
#include "platform/process.hpp"
#include "platform/ui_automation.hpp"

namespace halvern::game_helper {

// The process the helper last launched; closed when dropped.
struct HelperChild {
    platform::WatchedProcess process;
};

struct HelperContext {
    std::optional<HelperChild> child;
    // Children a later launch took the slot from: still ours to reap, so
    // none of them lingers as a zombie until the helper exits.
    std::vector<platform::WatchedProcess> dropped_children;
    std::vector<std::uint32_t> integrity_logged_pids;
    std::shared_ptr<platform::UiAutomation> uia;  // none when it cannot be made
    std::uint32_t session_id = 0;
    // The system's process list, for the tick's look.
    std::shared_ptr<platform::ProcessTable> processes;
    // The operations the tick calls; tests replace them.
    TickSeams seams;
};

}  // namespace halvern::game_helper
