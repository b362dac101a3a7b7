// Started probes: admission, crediting of their feedback, results, expiry.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/log/capture_sink.hpp"
#include "media/bwe/probe_cluster.hpp"
#include "media/bwe/probe_estimator.hpp"

namespace pelago::bwe {
namespace {

using namespace std::chrono_literals;

// The log target the captures below filter on, so records logged under another target are not
// counted.
constexpr const char* kProbeEstimatorTarget = "pelago::bwe_::probe::estimator";

// With the defaults a cluster needs 1875 bytes and 5 packets to complete. A result is content with
// four fifths of each: 1500 bytes and 4 packets.
ProbeClusterConfig config(std::uint64_t id, double bitrate = 1'000'000) {
    return ProbeClusterConfig{.cluster = TwccClusterId{id},
                              .target_bitrate = bitrate,
                              .target_duration = 15ms,
                              .min_packet_count = 5,
                              .min_probe_delta = 2ms,
                              .kind = ProbeKind::Initial};
}

// Every instant below is an offset from this one, so nothing depends on the real clock.
const Instant probe_t0 = Instant{} + std::chrono::hours(6);

TEST(ProbeClusterConfig, BytesAndDebugText) {
    // 1,000,000 bit/s for 15 ms is 15,000 bits, or 1875 bytes.
    EXPECT_EQ(config(0).min_bytes(), 1875u);
    EXPECT_EQ(debug_text(config(3, 3'000'000)),
              "ProbeClusterConfig { cluster: 3, target_bitrate: 3000000, target_duration: 15ms, min_packet_count: 5, "
              "min_probe_delta: 2ms, kind: Initial }");
    EXPECT_EQ(text(ProbeKind::Stagnant), "Stagnant");
}

TEST(ProbeCluster, SendsAtItsRateUntilComplete) {
    ProbeCluster c(config(0));
    EXPECT_EQ(probe_cluster_send_at(c), already_happened()) << "at once before it sent";
    c.on_padding_request(probe_t0);
    c.on_packet_sent(250, probe_t0);
    // 250 bytes at 1 Mbit/s take 2 ms, as long as the request delta.
    EXPECT_EQ(probe_cluster_send_at(c), probe_t0 + 2ms);
    c.on_packet_sent(250, probe_t0);
    EXPECT_EQ(probe_cluster_send_at(c), probe_t0 + 4ms) << "the rate decides";
    // Seven packets are now out, past the minimum of 5, so only the missing 125 bytes keep the
    // cluster open: completion needs both the packet count and the bytes.
    for (int i = 0; i < 5; ++i) c.on_packet_sent(250, probe_t0 + 4ms);
    EXPECT_FALSE(c.complete()) << "1750 of 1875 bytes";
    c.on_packet_sent(125, probe_t0 + 6ms);
    EXPECT_TRUE(c.complete());
    EXPECT_EQ(c.last_send, probe_t0 + 6ms);
    // At a rate of zero the bytes already sent are never paid off, so there is no next send
    // instant.
    ProbeCluster idle(config(1, 0));
    idle.on_packet_sent(100, probe_t0);
    EXPECT_EQ(probe_cluster_send_at(idle), not_happening());
}

// A probe's figures as the feedback of its cluster fills them in.
struct Packet {
    Duration send;
    Duration recv;
    std::uint64_t size;
};

// Feeds the packets through a real estimator and returns a copy of the probe, since the estimator
// ends with this function. The 100 ms added to each arrival stands for a path delay and cancels
// out, because results use only intervals within the sends and within the arrivals.
ActiveProbe probe_with(std::vector<Packet> packets, ProbeClusterConfig c = config(0)) {
    ProbeEstimator e;
    e.admit(c, probe_t0);
    for (const Packet& p : packets) e.credit(c.cluster, probe_t0 + p.send, probe_t0 + 100ms + p.recv, p.size);
    return *e.find(c.cluster);
}

// `n` packets span `n - 1` gaps: five packets 2 ms apart cover 8 ms.
std::vector<Packet> evenly(int n, Duration send_gap, Duration recv_gap, std::uint64_t size = 500) {
    std::vector<Packet> v;
    for (int i = 0; i < n; ++i) v.push_back({i * send_gap, i * recv_gap, size});
    return v;
}

// The first rule that fails names the result, so each row has to pass the rules above its own for
// its text to appear.
TEST(ProbeResult, RulesInTheirOrder) {
    struct Row {
        const char* name;
        std::vector<Packet> packets;
        ProbeClusterConfig cfg;
        std::string text;
    };
    // The send rate leaves out the last packet sent and the receive rate the first one received,
    // so five packets of 500 bytes count as 2000. Over 8 ms each way that is 2 Mbit/s. If the
    // arrivals take 16 ms the receive rate is 1 Mbit/s, well under the send rate, and the estimate
    // is 95 % of it: 950,000. Sent over 32 ms but received over 4 ms, 0.5 against 4 Mbit/s gives
    // the ratio 8.
    const std::vector<Row> rows = {
        {"three packets", evenly(3, 2ms, 2ms), config(0), "cluster too small (3 < 4)"},
        {"four of ten", evenly(4, 2ms, 2ms, 2000), [] { auto c = config(0); c.min_packet_count = 10; return c; }(),
         "insufficient packets (4 < 8)"},
        {"too few bytes", evenly(5, 2ms, 2ms, 200), config(0), "insufficient bytes (1000 < 1500)"},
        {"all at once", evenly(5, 0ms, 2ms), config(0), "send interval invalid (0ms)"},
        {"over a second", evenly(5, 300ms, 2ms), config(0), "send interval too long (1200ms)"},
        {"received at once", evenly(5, 2ms, 0ms), config(0), "recv interval invalid (0ms)"},
        {"received too fast", evenly(5, 8ms, 1ms), config(0), "invalid receive/send ratio (8.000 > 2.000)"},
        {"delivered as sent", evenly(5, 2ms, 2ms), config(0), "estimate=2000000"},
        {"a slower path", evenly(5, 2ms, 4ms), config(0), "estimate=950000"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const ProbeResult r = evaluate_probe(probe_with(row.packets, row.cfg));
        EXPECT_EQ(r.text, row.text);
        // An estimate is present exactly when the text reports one; the refusals carry only their
        // reason.
        EXPECT_EQ(r.estimate.has_value(), row.text.starts_with("estimate="));
    }
}

TEST(ProbeResult, MissingTimingAndInvalidSizes) {
    // Filled in by hand, because crediting would also set the instants. The counts pass the packet
    // and byte minimums, so the missing instants decide.
    ActiveProbe p;
    p.config = config(0);
    p.packets_received = 5;
    p.bytes_received = 2000;
    EXPECT_EQ(evaluate_probe(p).text, "missing timing info");
    // The 1900 bytes pass the minimum of 1500, but they all sit in the last packet sent. Leaving
    // that one out gives a send size of zero, from which no rate can be taken.
    const ActiveProbe one_big = probe_with({{0ms, 0ms, 0}, {1ms, 1ms, 0}, {2ms, 2ms, 0}, {3ms, 3ms, 0}, {4ms, 4ms, 1900}});
    EXPECT_EQ(evaluate_probe(one_big).text, "invalid data size");
}

TEST(ProbeEstimator, CreditingKeepsTheEdgesOfTheCluster) {
    ProbeEstimator e;
    e.admit(config(7), probe_t0);
    EXPECT_FALSE(e.credit(TwccClusterId{8}, probe_t0, probe_t0, 100)) << "not an active probe";
    e.credit(TwccClusterId{7}, probe_t0 + 2ms, probe_t0 + 50ms, 100);
    // Sent before the first record but received after it: the send and receive edges move
    // independently, whatever the order of crediting.
    e.credit(TwccClusterId{7}, probe_t0 + 1ms, probe_t0 + 52ms, 200);
    e.credit(TwccClusterId{7}, probe_t0 + 2ms, probe_t0 + 50ms, 300);  // equal instants: the later record wins
    const ActiveProbe& p = *e.find(TwccClusterId{7});
    EXPECT_EQ(p.first_send, probe_t0 + 1ms);
    EXPECT_EQ(p.last_send, probe_t0 + 2ms);
    EXPECT_EQ(p.last_sent_size, 300u);
    EXPECT_EQ(p.first_recv, probe_t0 + 50ms);
    EXPECT_EQ(p.first_received_size, 300u);
    EXPECT_EQ(p.last_recv, probe_t0 + 52ms);
    // The totals count all three records, 100 + 200 + 300, including the one whose size was
    // replaced at both edges.
    EXPECT_EQ(p.bytes_received, 600u);
    EXPECT_EQ(p.packets_received, 3u);
}

TEST(ProbeEstimator, TwentyActiveAtMostWithStaleOnesCleanedUp) {
    halvern::log::ScopedCapture cap;
    ProbeEstimator e;
    // Admitted 1 ms apart, so that the probes go stale one at a time.
    for (std::uint64_t i = 0; i < 20; ++i) ASSERT_TRUE(e.admit(config(i), probe_t0 + std::chrono::milliseconds(i)));
    // The oldest probe is only 4 s old, so no place can be freed and the new one is refused.
    EXPECT_FALSE(e.admit(config(20), probe_t0 + 4s));
    EXPECT_EQ(cap->find(kProbeEstimatorTarget, "Rejecting new probe: too many active probes with none stale").size(), 1u);
    EXPECT_TRUE(cap->find(kProbeEstimatorTarget, "Cleaned up stale probes").empty());

    // Probe 0 is exactly 5 s old and counts as stale; probe 1, at 4.999 s, does not. One is
    // removed, 19 remain, and the new probe makes 20 again.
    EXPECT_TRUE(e.admit(config(21), probe_t0 + 5s)) << "the first probe is now 5 s old";
    const auto cleaned = cap->find(kProbeEstimatorTarget, "Cleaned up stale probes");
    ASSERT_EQ(cleaned.size(), 1u);
    EXPECT_EQ(cleaned[0].field_text("removed"), "1");
    EXPECT_EQ(cleaned[0].field_text("remaining"), "19");
    EXPECT_EQ(e.probes().size(), 20u);
}

TEST(ProbeEstimator, AResultIsDueOneSecondAfterTheClusterFinished) {
    halvern::log::ScopedCapture cap;
    ProbeEstimator e;
    e.admit(config(1), probe_t0);
    e.admit(config(2), probe_t0);
    // Admission alone sets no deadline; it takes a finished cluster.
    EXPECT_EQ(e.next_deadline(), not_happening());
    e.cluster_finished(TwccClusterId{1}, probe_t0 + 20ms);
    e.cluster_finished(TwccClusterId{9}, probe_t0 + 20ms);  // unknown: nothing
    EXPECT_EQ(e.next_deadline(), probe_t0 + 1020ms);
    // One millisecond early, the call leaves both probes in place.
    e.probe_result(probe_t0 + 1019ms);
    EXPECT_EQ(e.probes().size(), 2u);
    e.probe_result(probe_t0 + 1020ms);
    ASSERT_EQ(e.probes().size(), 1u);
    // Probe 2 never finished, so it stays active however late the call comes.
    EXPECT_EQ(e.probes()[0].config.cluster, TwccClusterId{2});
    const auto logged = cap->find(kProbeEstimatorTarget, "Probe result");
    ASSERT_EQ(logged.size(), 1u) << "a result that is not an estimate";
    // No feedback was credited to the cluster, yet it still gets a logged result and is removed.
    EXPECT_EQ(logged[0].field_text("result"), "cluster too small (0 < 4)");
}

}  // namespace
}  // namespace pelago::bwe
