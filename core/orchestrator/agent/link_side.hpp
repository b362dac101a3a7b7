#pragma once
// What the orchestrator keeps about its signalling link across connections:
// the hello's fields and the hardware fingerprint's read, the TLS trust of
// the opening, the link counter and the current link's record, the
// secure-desktop flag of the current connection, the refusal last logged,
// the step watch and the agent-event queue.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/runtime/async_fwd.hpp"
#include "base/runtime/task.hpp"
#include "core/orchestrator/agent/events.hpp"
#include "core/orchestrator/agent/neighbours.hpp"
#include "core/orchestrator/agent/reconnect/error_codes.hpp"
#include "core/state/records/agent_events/queue.hpp"
#include "core/state/records/secure_desktop/watch.hpp"
#include "core/state/records/step_watch.hpp"
#include "hw/fingerprint.hpp"
#include "transport/signaling/messages/agent_records.hpp"
#include "transport/signaling/messages/server_message.hpp"
#include "transport/signaling/pump/link_state.hpp"
#include "transport/signaling/resolver.hpp"
#include "transport/signaling/ws/connect.hpp"

namespace halvern::core::agent {

struct Agent;
struct AgentStatus;

// The fields of every agent_hello besides the device's id and key.
struct HelloFields {
    std::optional<transport::signaling::AgentBuildInfo> build;
    std::optional<std::string> boot_id;
    std::optional<transport::signaling::AgentLastExit> last_exit;
    std::optional<transport::signaling::HwIdentity> hw;
};

// The background read of the hardware fingerprint: pending while `reading`
// is set; settled once taken (never waited for again).
struct FingerprintRead {
    using Reading = base::rt::JoinHandle<base::Result<std::optional<hw::HwIdentity>>>;
    std::optional<Reading> reading;
    // Set by the job once the read has its value, before the value reaches
    // the reading's task: a finished read is taken whatever the clock says.
    std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
    base::Instant began{};
    bool settled = false;
};

struct LinkSide {
    HelloFields hello;
    std::optional<std::string> user_agent;
    FingerprintRead fingerprint;
    // Reads the fingerprint (blocking; runs on the blocking pool).
    std::function<std::optional<hw::HwIdentity>()> read_fingerprint = [] { return hw::hw_fingerprint(); };
    transport::signaling::ws::TlsTrust trust;
    const transport::signaling::Resolver* resolver = nullptr;  // none: the system's
    // Link ids: the counter after its increment; 0 before the first.
    std::uint64_t counter = 0;
    std::uint64_t current = 0;
    std::shared_ptr<transport::signaling::LinkState> health;
    bool secure_desktop = false;
    // Set by a new refusal; cleared when a connection is authenticated.
    std::optional<reconnect::FatalError> last_refusal_logged;
    std::shared_ptr<step_watch::StepWatchState> steps;
    agent_events::QueueHandle events;  // none: this agent keeps no event queue
    // The secure-desktop watch's shared record; none: no watch runs.
    secure_desktop::SecureDesktopWatcher* watcher = nullptr;
    // Seeds the random start of the serving loop's select and of the pump's
    // rounds (0: drawn from the system).
    std::uint64_t select_seed = 0;
    // Set once the run loop has taken the receivers and the relay.
    bool loop_started = false;
    // The program's calibration switch, read once at its start: every
    // authenticated connection says the mode is on.
    bool calibration = false;
};

}  // namespace halvern::core::agent
