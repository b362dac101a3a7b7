#pragma once
// An agent on a real runtime whose deadlines run on a manual clock, talking
// real TLS on 127.0.0.1 to the stand-in backend: `serve_connection` runs as
// a task, the relay as another, and the test drives the backend's side.

#include <memory>
#include <optional>
#include <string>

#include "base/log/capture_sink.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/timers.hpp"
#include "core/orchestrator/agent/agent.hpp"
#include "core/orchestrator/agent/connection.hpp"
#include "core/orchestrator/agent/tests/fake_neighbours.hpp"
#include "tools/devbackend/agent_server.hpp"

namespace halvern::core::agent::testing {

struct ConnectionRig {
    explicit ConnectionRig(devbackend::ServerOptions options = {}, bool start_relay = true);
    ~ConnectionRig();

    // The way to the stand-in backend (or to `url`).
    [[nodiscard]] SignalingWay way(std::optional<std::string> url = std::nullopt) const;
    // Starts one connection; `join` waits for its outcome (a guard of real
    // seconds).
    void start(std::optional<std::string> url = std::nullopt);
    ConnectionOutcome join();
    // Blocks until the agent's task parks on at least `n` deadlines.
    bool wait_armed(std::size_t n);
    // Blocks until the agent has handed its link to the relay (a guard of
    // real seconds).
    bool wait_handed_to_relay();

    log::ScopedCapture logs;
    base::ManualClock clock;
    base::rt::ManualTimers timers{clock};
    base::rt::Runtime runtime{base::rt::RuntimeOptions{2, 2, 8, "test"}};
    devbackend::AgentServer server;
    std::shared_ptr<CallLog> calls = std::make_shared<CallLog>();
    FakeSessionDriver driver{calls};
    FakeAdmission admission{calls};
    std::optional<Agent> agent;
    std::optional<AgentControl> control;
    std::optional<base::rt::BroadcastReceiver<OrchestratorEvent>> subscriber;
    std::optional<base::rt::JoinHandle<ConnectionOutcome>> serving_task;
    base::rt::JoinHandle<relay::Tally> relay_task;
};

// The seed of the test's device key.
[[nodiscard]] std::shared_ptr<const identity::DeviceIdentity> test_identity();

}  // namespace halvern::core::agent::testing
