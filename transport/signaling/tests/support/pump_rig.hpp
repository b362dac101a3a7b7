#pragma once
// A pump on a real connection to a scripted backend, with its time on a
// manual clock: the test moves the clock, the socket moves the bytes.

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "base/log/capture_sink.hpp"
#include "base/runtime/runtime.hpp"
#include "transport/signaling/opening.hpp"
#include "transport/signaling/pump/pump.hpp"
#include "transport/signaling/tests/support/devbackend.hpp"

namespace halvern::transport::signaling::testing {

namespace rt = base::rt;

struct PumpRig {
    PumpRig();
    ~PumpRig();

    // Opens the connection (on the real clock) and starts the pump on the
    // manual one. `seed` fixes the random start of the pump's rounds.
    void start(std::uint64_t seed = 0);

    // Blocks (a guard of real seconds) until the pump has ended; gives what
    // it handed back.
    std::vector<AgentToServer> wait_end();
    // The end the link's record holds.
    [[nodiscard]] LinkEnd end() const;

    // Moves the manual clock once the pump's deadlines are as expected.
    void advance(base::Duration d) { timers.advance(d); }
    // Waits (real time, bounded) until `condition` holds.
    bool wait_until(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(10));
    // Waits until the earliest armed deadline is `at`.
    bool wait_deadline(base::Instant at, std::chrono::seconds limit = std::chrono::seconds(10));

    // Waits until the pump has taken what the test queued and its write is
    // pending with the deadline `at`.
    bool wait_write_pending(base::Instant at);

    // Waits until the pump waits on its sources again, its silence deadline
    // the limit in force from now (as after a frame it has just handled).
    bool wait_parked();

    // A JSON ping, and the agent's answer read back: once this returns the
    // pump has handled everything the backend sent before it, and waits.
    void ping_and_read_pong();

    [[nodiscard]] std::size_t count(std::string_view message) { return cap->count(message); }

    log::ScopedCapture cap;
    base::ManualClock clock;
    rt::ManualTimers timers{clock};
    rt::Runtime runtime;  // after the timers: its tasks' frames go first
    Backend backend;
    base::Instant t0{};
    std::shared_ptr<LinkState> link;
    std::optional<rt::Sender<AgentToServer>> outbound;
    std::optional<rt::Sender<GoodbyeAsk>> asks;
    std::optional<rt::Receiver<ServerToAgent>> inbound;
    std::optional<rt::OneshotReceiver<std::vector<AgentToServer>>> handback;
    // The pump's ends, kept until `start`.
    std::optional<rt::Receiver<AgentToServer>> pump_outbound;
    std::optional<rt::Receiver<GoodbyeAsk>> pump_asks;
    std::optional<rt::Sender<ServerToAgent>> pump_inbound;
    std::optional<rt::OneshotSender<std::vector<AgentToServer>>> pump_handback;
    std::size_t queued_at_start_ = 0;
};

// A seed whose first round of the pump starts its look at `source` (0 the
// outbound queue, 1 the goodbye asks, 2 the silence timer, 3 the socket).
[[nodiscard]] std::uint64_t seed_starting_at(std::size_t source);

}  // namespace halvern::transport::signaling::testing
