// Two agents over real loopback sockets, driven only by their own deadlines:
// every datagram waiting, then the timers of an agent whose `poll_timeout`
// has come, then sleep until the next datagram or deadline. A step the
// agent does not report as due would stall the pair until an unrelated
// wake-up, tens of milliseconds or seconds later.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "media/ice/tests/loopback_net.hpp"

namespace pelago::ice::test {
namespace {

using namespace std::chrono_literals;

std::string best_of_three(int hosts_each, bool completed) {
    std::optional<std::chrono::nanoseconds> best;
    for (int attempt = 0; attempt < 3; ++attempt) {
        PelagoPeer a(1), b(2);
        for (int i = 1; i <= hosts_each; ++i) {
            a.add_host(fmt::format("127.0.1.{}", i));
            b.add_host(fmt::format("127.0.2.{}", i));
        }
        introduce(a, b);
        const auto took = connect_deadline_driven(a, b, completed, 3s);
        if (!took) return fmt::format("not there within 3 s ({} and {} state changes)", a.states.size(), b.states.size());
        if (!best || *took < *best) best = took;
    }
    // A scheduler hiccup may slow one attempt; a missing deadline slows all.
    if (*best > 5ms) return fmt::format("there only after {} us", best->count() / 1000);
    return "";
}

// One host pair all the way to Completed; eight by eight to a nominated
// pair on both sides (Completed waits for every pair's paced check).
TEST(AgentLoopback, DeadlineDrivenPairsConnectWithinFiveMilliseconds) {
    const struct {
        int hosts;
        bool completed;
    } rows[] = {{1, true}, {8, false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(fmt::format("{0} x {0} hosts", row.hosts));
        auto verdict = in_isolated_child([&] { return best_of_three(row.hosts, row.completed); }, true);
        if (!verdict) GTEST_SKIP() << "no network namespace of our own (unshare not permitted); not run";
        EXPECT_EQ(*verdict, "");
    }
}

}  // namespace
}  // namespace pelago::ice::test
