/*
 * Moves simulated time from one arrival, reported deadline or tick to the next and lets the
 * attached machines act at each stop. A run polls every machine once, then repeats: test the
 * predicate, find the earliest wake, advance the network's clock, hand over datagrams and
 * timeouts, and send what the machines produce. Machines are served in the order they were
 * attached.
 */
#include "media/testing/driver.hpp"

#include <stdexcept>

namespace pelago::simnet {

Driver::Driver(Network& net, Driving driving, std::optional<Duration> tick)
    : net_(net), driving_(driving), tick_(tick) {
    if (tick_ && *tick_ <= Duration::zero()) throw std::invalid_argument("a tick must be positive");
}

// Keeps only the machine's address, so the machine must outlive its use by the driver.
void Driver::attach(NodeId node, Machine& machine) { machines_.push_back({node, &machine}); }

void Driver::poll(const Attached& a) {
    const Instant now = net_.now();
    a.machine->poll_events(now);
    while (auto d = a.machine->poll_transmit(now)) net_.send(a.node, std::move(*d));
    // Taking datagrams may itself raise events; this second pass records them at the same instant.
    a.machine->poll_events(now);
}

void Driver::poll() {
    for (const auto& a : machines_) poll(a);
}

std::optional<Instant> Driver::next_wake() const {
    std::optional<Instant> next = net_.next_arrival();
    auto take = [&next](std::optional<Instant> t) {
        if (t && (!next || *t < *next)) next = t;
    };
    for (const auto& a : machines_) take(a.machine->poll_timeout());
    take(next_tick_);
    return next;
}

void Driver::wake(bool on_tick) {
    ++wakes_;
    const Instant now = net_.now();
    for (const auto& a : machines_) {
        if (driving_ == Driving::EachInput) {
            while (auto d = net_.receive(a.node)) {
                a.machine->handle_datagram(now, std::move(*d));
                poll(a);
            }
            a.machine->handle_timeout(now);
            poll(a);
            continue;
        }
        // The timer of an event loop fires for the deadline armed before the
        // socket was read.
        const auto deadline = a.machine->poll_timeout();
        const bool due = on_tick || (deadline && *deadline <= now);
        while (auto d = net_.receive(a.node)) a.machine->handle_datagram(now, std::move(*d));
        if (due) a.machine->handle_timeout(now);
        poll(a);
    }
}

bool Driver::run_until(const std::function<bool()>& done, Duration limit) {
    const Instant end = net_.now() + limit;
    // The tick schedule carries over from one run to the next instead of restarting.
    if (tick_ && !next_tick_) next_tick_ = net_.now() + *tick_;
    poll();
    int turns_at_this_instant = 0;
    for (;;) {
        if (done()) return true;
        const auto next = next_wake();
        // A wake exactly at the limit is still handled; only a later one ends the run.
        if (!next || *next > end) {
            net_.advance_to(end);
            return done();
        }
        if (*next > net_.now()) {
            net_.advance_to(*next);
            turns_at_this_instant = 0;
        } else if (++turns_at_this_instant > 1000) {
            throw std::logic_error("a machine asks again and again for an instant it has handled");
        } else {
            net_.advance_to(net_.now());  // takes arrivals due now
        }
        // With a 20 ms tick due at 40 ms and the clock at 40, the next becomes 60.
        const bool on_tick = next_tick_ && *next_tick_ <= net_.now();
        if (on_tick) {
            while (*next_tick_ <= net_.now()) *next_tick_ += *tick_;
        }
        wake(on_tick);
    }
}

void Driver::run_for(Duration d) {
    run_until([] { return false; }, d);
}

}  // namespace pelago::simnet
