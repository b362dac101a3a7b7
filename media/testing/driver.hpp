#pragma once
// Drives sans-IO machines over a simulated `Network` the two ways an owner
// may: poll after every input, or the way an event loop does it (take every
// datagram waiting, then poll, then sleep until the earliest reported
// deadline). A machine that forgets to report one of its deadlines behaves
// differently under the two; a test runs both and compares.
//
// The driver reads no clock: it moves the network's clock from one arrival or
// deadline to the next, and `run_until` stops at the first instant the
// predicate holds.

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include "media/testing/simnet.hpp"

namespace pelago::simnet {

// What the driver needs of a machine; a test adapts its machine to it.
class Machine {
public:
    virtual ~Machine() = default;
    virtual void handle_datagram(Instant now, Datagram datagram) = 0;
    virtual void handle_timeout(Instant now) = 0;
    [[nodiscard]] virtual std::optional<Datagram> poll_transmit(Instant now) = 0;
    // Takes every waiting event (an adapter records each with `now`).
    virtual void poll_events(Instant now) = 0;
    [[nodiscard]] virtual std::optional<Instant> poll_timeout() = 0;
};

enum class Driving {
    // After every datagram handed over, poll; on every wake, hand every
    // machine `handle_timeout(now)` and poll again.
    EachInput,
    // Wake only at an arrival or a reported deadline; hand over every waiting
    // datagram, then `handle_timeout` if the deadline has come, then poll.
    Batched,
};

class Driver {
public:
    // With `tick`, the driver also wakes at every multiple of it (the fixed
    // steps a polling owner takes).
    Driver(Network& net, Driving driving, std::optional<Duration> tick = std::nullopt);

    void attach(NodeId node, Machine& machine);

    // Takes what every machine has waiting, at the current instant.
    void poll();
    // Runs until `done` holds, or `limit` of simulated time has passed (the
    // clock then stands at the limit). Throws when a machine keeps asking for
    // an instant already handled.
    bool run_until(const std::function<bool()>& done, Duration limit);
    void run_for(Duration d);

    [[nodiscard]] std::size_t wakes() const { return wakes_; }

private:
    struct Attached {
        NodeId node;
        Machine* machine;
    };

    void poll(const Attached& a);
    void wake(bool on_tick);
    [[nodiscard]] std::optional<Instant> next_wake() const;

    Network& net_;
    Driving driving_;
    std::optional<Duration> tick_;
    std::optional<Instant> next_tick_;
    std::vector<Attached> machines_;
    std::size_t wakes_ = 0;
};

}  // namespace pelago::simnet
