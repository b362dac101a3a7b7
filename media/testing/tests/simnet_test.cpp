/*
 * Checks the simulated network one impairment at a time, by sending from one node and comparing
 * what the other gets, and when, with times worked out by hand. Most cases build a two-node
 * network, send at chosen instants and then run the clock from arrival to arrival until nothing is
 * in flight. The random cases use fixed seeds, so their results repeat from run to run. The NAT
 * case builds its own network of three nodes.
 */
#include "media/testing/simnet.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pelago::simnet {
namespace {

std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }
std::string text(const Datagram& d) { return {d.bytes.begin(), d.bytes.end()}; }

struct Arrival {
    Duration at;
    std::string what;
};

// Moves from arrival to arrival and records what node `to` gets.
std::vector<Arrival> collect(Network& net, NodeId to) {
    std::vector<Arrival> out;
    // Runs until nothing is in flight in either direction, but empties only the inbox of `to`;
    // what reached another node stays there. An arrival lost to a blackout moves the clock and
    // adds no entry. With nothing in flight the result is empty, even if the inbox is not.
    while (auto t = net.next_arrival()) {
        net.advance_to(*t);
        while (auto d = net.receive(to)) out.push_back({net.elapsed(), text(*d)});
    }
    return out;
}

struct Two {
    // `path` becomes the default for both directions, so a test of one direction alone has to
    // change that direction through `net.path`.
    explicit Two(Path path = {}, std::uint64_t seed = 1) : net(seed, std::move(path)) {
        a = net.add_node({{"10.0.0.1", 1000}});
        b = net.add_node({{"10.0.0.2", 2000}});
    }
    Network net;
    NodeId a;
    NodeId b;
};

TEST(SimNet, DelayKeepsOrderAndAddressesTheOtherNode) {
    Two t(Path{.delay = 15ms});
    t.net.send(t.a, bytes("one"));
    t.net.advance(1ms);
    t.net.send(t.a, bytes("two"));
    EXPECT_EQ(t.net.next_arrival(), t.net.start() + 15ms);
    t.net.advance_to(t.net.start() + 15ms);
    auto first = t.net.receive(t.b);
    ASSERT_TRUE(first);
    EXPECT_EQ(text(*first), "one");
    EXPECT_EQ(first->source, (Address{"10.0.0.1", 1000}));
    EXPECT_EQ(first->destination, (Address{"10.0.0.2", 2000}));
    // Sent at 1 ms with the same 15 ms delay, it is due at 16 ms.
    EXPECT_FALSE(t.net.receive(t.b));  // the second is not due yet
    auto rest = collect(t.net, t.b);
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0].at, 16ms);
    EXPECT_FALSE(t.net.receive(t.a));
}

TEST(SimNet, RandomImpairmentsHitTheirShareOneWayOnly) {
    struct Row {
        const char* name;
        Path path;
        // Pointer to the counter this row checks, so one loop body serves both impairments.
        std::size_t PathStats::*counter;
        double share;
    };
    const Row rows[] = {
        {"loss", Path{.loss = 0.1}, &PathStats::lost, 0.1},
        {"duplicate", Path{.duplicate = 0.05}, &PathStats::duplicated, 0.05},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Two t;
        t.net.path(t.a, t.b) = row.path;
        constexpr int kPackets = 20000;
        for (int i = 0; i < kPackets; ++i) {
            t.net.send(t.a, bytes("x"));
            t.net.send(t.b, bytes("y"));
        }
        const auto there = t.net.stats(t.a, t.b);
        const auto back = t.net.stats(t.b, t.a);
        // The margin is a tenth of the expected count: 2000 ± 200 lost packets and 1000 ± 100
        // duplicates. That is more than three standard deviations (about 42 and 31), so a correct
        // share fits comfortably.
        EXPECT_NEAR(static_cast<double>(there.*row.counter) / kPackets, row.share, row.share * 0.1);
        EXPECT_EQ(back.*row.counter, 0u);
        collect(t.net, t.b);
        // A lost packet is never duplicated, because `send` returns before it gets that far, so
        // each duplicate adds exactly one delivery.
        EXPECT_EQ(t.net.stats(t.a, t.b).delivered, there.sent - there.lost + there.duplicated);
    }
}

TEST(SimNet, SameSeedSamePatternAndDirectionsIndependent) {
    auto pattern = [](std::uint64_t seed, bool busy_back) {
        Two t(Path{.loss = 0.3}, seed);
        std::string kept;
        for (int i = 0; i < 200; ++i) {
            if (busy_back) t.net.send(t.b, bytes("noise"));
            // The digits show which packets survived. They are all due at the same instant, and
            // the network keeps such ties in sending order, so equal strings mean equal losses.
            t.net.send(t.a, bytes(std::to_string(i % 10)));
        }
        for (const auto& x : collect(t.net, t.b)) kept += x.what;
        return kept;
    };
    EXPECT_EQ(pattern(5, false), pattern(5, false));
    EXPECT_EQ(pattern(5, false), pattern(5, true));  // traffic the other way draws from its own stream
    EXPECT_NE(pattern(5, false), pattern(6, false));
}

TEST(SimNet, JitterAndHoldingBackReorder) {
    for (const Path& path : {Path{.jitter = 20ms}, Path{.reorder = 0.3, .reorder_delay = 5ms}}) {
        Two t(path);
        for (int i = 0; i < 100; ++i) {
            t.net.send(t.a, bytes(std::to_string(i)));
            // Early packets reach the inbox while later ones are still being sent, and `collect`
            // stamps those with the time it picks them up. Only the order is meaningful here, not
            // `at`.
            t.net.advance(1ms);
        }
        int out_of_order = 0;
        int last = -1;
        for (const auto& x : collect(t.net, t.b)) {
            const int n = std::stoi(x.what);
            // Counts a packet when a higher number came before it. One held back by 5 ms can be
            // overtaken by the four sent 1 to 4 ms after it; the fifth ties with it and stays
            // behind.
            out_of_order += n < last ? 1 : 0;
            last = std::max(last, n);
        }
        EXPECT_GT(out_of_order, 5);
    }
}

TEST(SimNet, CapacitySerialisesAndTheQueueDropsTail) {
    // 1 Mbit/s: a 1250-byte packet takes 10 ms; the queue holds 35 ms.
    Two t(Path{.delay = 5ms, .capacity = {{Duration::zero(), 1'000'000}}, .queue = 35ms});
    for (int i = 0; i < 5; ++i) t.net.send(t.a, std::vector<std::uint8_t>(1250, static_cast<std::uint8_t>('0' + i)));
    const auto got = collect(t.net, t.b);
    ASSERT_EQ(got.size(), 4u);  // the fifth would wait 40 ms
    // The packets finish on the link at 10, 20, 30 and 40 ms, and the 5 ms delay makes that 15,
    // 25, 35 and 45 ms.
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].at, 5ms + 10ms * static_cast<int>(i + 1));
    EXPECT_EQ(t.net.stats(t.a, t.b).queue_full, 1u);

    // A capacity change applies to what is sent after it.
    Two c(Path{.delay = 0ms, .capacity = {{Duration::zero(), 1'000'000}, {100ms, 2'000'000}}});
    c.net.advance(100ms);
    c.net.send(c.a, std::vector<std::uint8_t>(1250));
    // 10,000 bits at 2 Mbit/s take 5 ms; the first rate would have given 110 ms.
    ASSERT_EQ(collect(c.net, c.b).at(0).at, 105ms);
}

TEST(SimNet, BlackoutsStallsAndDown) {
    // Sent during the blackout, or due during it: lost.
    Two t(Path{.delay = 10ms, .blackouts = {{100ms, 200ms}}});
    t.net.advance_to(t.net.start() + 95ms);
    t.net.send(t.a, bytes("due inside"));
    t.net.advance_to(t.net.start() + 150ms);
    t.net.send(t.a, bytes("sent inside"));
    t.net.advance_to(t.net.start() + 200ms);
    // A window excludes its end, so a packet sent at exactly 200 ms passes.
    t.net.send(t.a, bytes("after"));
    auto got = collect(t.net, t.b);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].what, "after");
    EXPECT_EQ(t.net.stats(t.a, t.b).blacked_out, 2u);

    // A stall holds what leaves the queue until its end, then drains fast.
    Two s(Path{.delay = 0ms, .capacity = {{Duration::zero(), 1'000'000}}, .stalls = {{0ms, 50ms}}});
    s.net.send(s.a, std::vector<std::uint8_t>(1250));
    s.net.send(s.a, std::vector<std::uint8_t>(1250));
    got = collect(s.net, s.b);
    ASSERT_EQ(got.size(), 2u);
    // The packets leave the queue at 10 and 20 ms, both inside the stall, and wait until 50 ms.
    // Each then takes 5 ms, half its usual time, because the default drain speedup is 2.
    EXPECT_EQ(got[0].at, 55ms);
    EXPECT_EQ(got[1].at, 60ms);

    Two d;
    d.net.path(d.a, d.b).down = true;
    d.net.send(d.a, bytes("gone"));
    d.net.send(d.b, bytes("back"));
    EXPECT_TRUE(collect(d.net, d.b).empty());
    d.net.path(d.a, d.b).down = false;
    d.net.send(d.a, bytes("again"));
    EXPECT_EQ(collect(d.net, d.b).size(), 1u);
    // This is "back", which went the other way while only the direction from `a` was down;
    // `collect` left it in the inbox of `a`.
    EXPECT_EQ(d.net.waiting(d.a), 1u);
}

TEST(SimNet, RuleDropsOnlyWhatItChooses) {
    Two t;
    // The emptiness check must come first, since indexing an empty vector is undefined.
    t.net.path(t.a, t.b).drop = [](const Datagram& d) { return !d.bytes.empty() && d.bytes[0] == 'A'; };
    for (const char* m : {"ACK 1", "DATA 1", "ACK 2", "DATA 2"}) t.net.send(t.a, bytes(m));
    const auto got = collect(t.net, t.b);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].what, "DATA 1");
    EXPECT_EQ(got[1].what, "DATA 2");
    EXPECT_EQ(t.net.stats(t.a, t.b).dropped, 2u);
}

TEST(SimNet, NatMapsHidesAndFilters) {
    struct Row {
        NatFiltering filtering;
        bool stranger_port_passes;  // the contacted host, another port
        bool stranger_host_passes;
    };
    const Row rows[] = {
        {NatFiltering::EndpointIndependent, true, true},
        {NatFiltering::AddressDependent, true, false},
        {NatFiltering::AddressAndPortDependent, false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.filtering));
        Network net;
        const NodeId inside = net.add_node({{"192.168.1.5", 5000}});
        const NodeId server = net.add_node({{"203.0.113.1", 3478}, {"203.0.113.1", 3479}});
        const NodeId other = net.add_node({{"198.51.100.7", 9}});
        net.put_behind_nat(inside, Nat{.public_host = "198.51.100.1", .filtering = row.filtering});

        // The private address is not reachable from outside.
        net.send(server, Datagram{{"203.0.113.1", 3478}, {"192.168.1.5", 5000}, bytes("hidden")});
        // Behind a NAT a node is found only by its public host, so its own address matches no
        // node.
        EXPECT_EQ(net.unroutable(), 1u);

        net.send(inside, Datagram{{}, {"203.0.113.1", 3478}, bytes("out")});
        net.advance(20ms);
        auto out = net.receive(server);
        ASSERT_TRUE(out);
        // The private port 5000 plus the default offset of 10000.
        EXPECT_EQ(out->source, (Address{"198.51.100.1", 15000}));

        net.send(server, Datagram{{"203.0.113.1", 3478}, out->source, bytes("reply")});
        net.send(server, Datagram{{"203.0.113.1", 3479}, out->source, bytes("other port")});
        net.send(other, Datagram{{}, out->source, bytes("other host")});
        net.advance(20ms);
        std::vector<std::string> got;
        while (auto d = net.receive(inside)) {
            EXPECT_EQ(d->destination, (Address{"192.168.1.5", 5000}));
            got.push_back(text(*d));
        }
        std::vector<std::string> expected = {"reply"};
        if (row.stranger_port_passes) expected.push_back("other port");
        if (row.stranger_host_passes) expected.push_back("other host");
        // The order can be compared too: the three paths share the default 10 ms delay, so the
        // datagrams are due together and arrive in sending order.
        EXPECT_EQ(got, expected);
    }
}

}  // namespace
}  // namespace pelago::simnet
