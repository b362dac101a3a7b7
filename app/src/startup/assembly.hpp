#pragma once
// What the agent needs before the shell exists: the timer-resolution step,
// the process's one input backend, and the orchestrator assembled part by
// part (assembled, not started: the set-up hook spawns it).

#include <memory>
#include <optional>

#include "app/src/standins/agent_link.hpp"
#include "app/src/standins/desktop.hpp"
#include "app/src/standins/log_files.hpp"
#include "base/thread.hpp"
#include "core/config/build_info.hpp"
#include "core/config/identity.hpp"
#include "core/config/server_entry.hpp"
#include "core/config/settings.hpp"
#include "core/records/agent_events/queue.hpp"
#include "core/records/journal/journal.hpp"
#include "platform/env.hpp"
#include "platform/process_setup.hpp"
#include "platform/secure_desktop.hpp"

namespace halvern::app::startup {

// The timer-resolution policy read from HALVERN_TIMER_RESOLUTION.
struct TimerPolicy {
    bool raise = true;
    std::uint32_t period_ms = 1;
    std::string source = "default";
    std::optional<std::string> warning;
};
[[nodiscard]] TimerPolicy read_timer_policy(const platform::Environment& env = platform::system_environment());

void timer_resolution_step(const TimerPolicy& policy, platform::ProcessSetup& setup);

[[nodiscard]] std::shared_ptr<agent_link::InputBackendHandle> input_backend_step();

struct AssemblyInputs {
    const core::config::Config* config = nullptr;
    std::shared_ptr<const core::identity::DeviceIdentity> identity;
    const core::build_info::BuildInfo* build = nullptr;
    std::shared_ptr<core::entry::ServerEntry> entry;
    const desktop::AccessCache* access = nullptr;
    agent_link::HelloRecord hello;
    core::agent_events::QueueHandle queue;
    std::shared_ptr<logging::LogRouter> router;
    std::shared_ptr<agent_link::InputBackendHandle> backend;
    // Seams for tests.
    platform::DesktopSystem* desktop = nullptr;
    base::ThreadStarter start_thread;
};

struct Assembled {
    std::shared_ptr<agent_link::Agent> agent;
    agent_link::AgentControl control;
    core::journal::JournalHandle journal;
    std::shared_ptr<desktop::Hotkeys> hotkeys;
};

[[nodiscard]] Assembled assemble_orchestrator(AssemblyInputs inputs);

}  // namespace halvern::app::startup
