/*
 * Checks a driver by running two small machines, one pinging and one answering, over a simulated
 * network and comparing what they logged and when. The same exchange is repeated with different
 * ways of driving, and the fixed network seed makes the logs comparable entry by entry. A machine
 * that conceals a timer and one whose deadline never clears show how the driver treats faulty
 * machines.
 */
#include "media/testing/driver.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace pelago::simnet {
namespace {

struct Logged {
    Duration at;
    std::string what;
    friend bool operator==(const Logged&, const Logged&) = default;
    friend void PrintTo(const Logged& l, std::ostream* os) {
        *os << std::chrono::duration_cast<std::chrono::microseconds>(l.at).count() << "us " << l.what;
    }
};

// Sends "ping" every 100 ms and answers every "ping" with "pong". With
// `hides_deadline`, it keeps a second timer (a "late" notice 30 ms after each
// pong it gets) but never reports it, as a faulty machine would.
class Toy final : public Machine {
public:
    Toy(const Network& net, bool pinger, bool hides_deadline = false)
        : net_(net), pinger_(pinger), hides_(hides_deadline) {
        if (pinger_) next_ping_ = net.now() + 100ms;
    }

    void handle_datagram(Instant now, Datagram d) override {
        const std::string text(d.bytes.begin(), d.bytes.end());
        log_.push_back({now - net_.start(), "got " + text});
        if (text == "ping") out_.push_back("pong");
        // There is one slot for the notice, so another pong before it is due starts the 30 ms
        // again.
        if (text == "pong") late_ = now + 30ms;
    }
    void handle_timeout(Instant now) override {
        if (next_ping_ && *next_ping_ <= now) {
            out_.push_back("ping");
            *next_ping_ += 100ms;
        }
        // Does not look at `hides_`: a hidden timer still fires in the first call made late
        // enough, and is logged with that call's time.
        if (late_ && *late_ <= now) {
            log_.push_back({now - net_.start(), "late"});
            late_.reset();
        }
    }
    std::optional<Datagram> poll_transmit(Instant) override {
        if (out_.empty()) return std::nullopt;
        std::string m = out_.front();
        out_.erase(out_.begin());
        // Empty addresses make the network choose the other node, which needs a network of exactly
        // two nodes.
        return Datagram{{}, {}, {m.begin(), m.end()}};
    }
    void poll_events(Instant) override {}
    std::optional<Instant> poll_timeout() override {
        std::optional<Instant> t = next_ping_;
        if (late_ && !hides_ && (!t || *late_ < *t)) t = late_;
        return t;
    }

    const std::vector<Logged>& log() const { return log_; }

private:
    const Network& net_;
    bool pinger_;
    bool hides_;
    std::optional<Instant> next_ping_;
    std::optional<Instant> late_;
    std::vector<std::string> out_;
    std::vector<Logged> log_;
};

struct Outcome {
    std::vector<Logged> pinger;
    std::vector<Logged> echo;
    std::size_t wakes;
};

Outcome run(Driving driving, bool hides_deadline, std::optional<Duration> tick = std::nullopt,
            Duration jitter = 3ms) {
    Network net(3, Path{.delay = 7ms, .jitter = jitter});
    const NodeId a = net.add_node();
    const NodeId b = net.add_node();
    Toy pinger(net, true, hides_deadline);
    Toy echo(net, false);
    Driver driver(net, driving, tick);
    driver.attach(a, pinger);
    driver.attach(b, echo);
    // Each round adds a pong and a notice to the pinger's log, so the fifteenth entry is the
    // eighth pong, shortly after 800 ms and well within the limit.
    driver.run_until([&] { return pinger.log().size() >= 15; }, 10s);
    return {pinger.log(), echo.log(), driver.wakes()};
}

TEST(Driver, BothWaysReachTheSameStatesAtTheSameInstants) {
    const Outcome each = run(Driving::EachInput, false);
    const Outcome batched = run(Driving::Batched, false);
    ASSERT_EQ(each.pinger.size(), 15u);
    EXPECT_EQ(each.pinger, batched.pinger);
    EXPECT_EQ(each.echo, batched.echo);
    // The notice is due 30 ms after the pong, whatever the jitter made of the pong's time: a pong
    // at 114 ms means a notice at 144 ms.
    EXPECT_EQ(each.pinger[1], (Logged{130ms + (each.pinger[0].at - 100ms), "late"}));
}

TEST(Driver, AnUnreportedDeadlineShowsOnlyWhenWakingAtDeadlines) {
    // Polling in fixed 1 ms steps hides the fault (every instant here is a
    // whole millisecond); deadline-only waking shows it (the notice comes at
    // the next unrelated wake).
    const Outcome stepped = run(Driving::EachInput, true, 1ms, 0ms);
    const Outcome honest = run(Driving::Batched, false, std::nullopt, 0ms);
    // The pong comes at 114 ms and the hidden notice is due at 144 ms, but the next deadline the
    // machine reports is its ping at 200 ms.
    const Outcome faulty = run(Driving::Batched, true, std::nullopt, 0ms);
    EXPECT_EQ(stepped.pinger, honest.pinger);
    EXPECT_NE(faulty.pinger, honest.pinger);
    // An honest round has four instants at which something happens (100, 107, 114 and 144 ms),
    // against a hundred steps of 1 ms.
    EXPECT_GT(stepped.wakes, 10 * honest.wakes);
}

TEST(Driver, StopsAtTheLimitAndRefusesToSpin) {
    Network net;
    const NodeId a = net.add_node();
    net.add_node();
    Toy pinger(net, true);
    Driver driver(net, Driving::Batched);
    driver.attach(a, pinger);
    const Instant begin = net.now();
    EXPECT_FALSE(driver.run_until([] { return false; }, 250ms));
    // The limit falls between the pings at 200 and 300 ms, so the clock has to stop at an instant
    // where nothing is due.
    EXPECT_EQ(net.now(), begin + 250ms);

    // Reports a deadline that is already due and that `handle_timeout` does not clear, so time
    // could never move on; the driver must throw instead of looping.
    class Stuck final : public Machine {
    public:
        explicit Stuck(Instant at) : at_(at) {}
        void handle_datagram(Instant, Datagram) override {}
        void handle_timeout(Instant) override {}
        std::optional<Datagram> poll_transmit(Instant) override { return std::nullopt; }
        void poll_events(Instant) override {}
        std::optional<Instant> poll_timeout() override { return at_; }

    private:
        Instant at_;
    } stuck(net.now());
    Driver spin(net, Driving::Batched);
    spin.attach(a, stuck);
    EXPECT_THROW(spin.run_for(1s), std::logic_error);
}

}  // namespace
}  // namespace pelago::simnet
