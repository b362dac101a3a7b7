/*
 * Drives both pacers through the cycle of step, poll and registered send, with hand-built queue
 * states and made-up instants, so no test waits on a real clock. A pacer sees just the states
 * passed to its latest step, so a test passes fresh ones whenever a queue is meant to change.
 * Expected byte counts follow from rate times seconds divided by 8, and a leaky bucket built with
 * some start bitrate paces at twice that value.
 */
#include "media/pacer/pacer.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace pelago::pacer {
namespace {

using namespace std::chrono_literals;

// The large offset leaves room to subtract, as the padding order test does with T0 - 5ms.
const Instant T0 = already_happened() + std::chrono::seconds(1000);

QueueId qid(const char* mid) { return QueueId{Mid::from_str(mid), std::nullopt}; }

// A queue with `packets` media packets of `bytes` each, stamped at `now`.
QueueState media_queue(const char* mid, Instant now, std::uint32_t packets, std::uint64_t bytes = 1000,
                       bool unpaced = true) {
    // `total_queue_time` stays zero here, so the pacing rate is not raised for a long wait unless
    // a test sets it.
    QueueState q;
    q.id = qid(mid);
    q.snapshot_time = now;
    q.packet_count = packets;
    q.size = packets * bytes;
    q.priority = packets > 0 ? 0 : 2;
    q.unpaced = unpaced;
    // An empty queue has no oldest packet, so the field stays unset, in step with priority 2.
    if (packets > 0) q.oldest_unsent = now;
    return q;
}

// A queue with nothing waiting that may carry padding; leaving out `last_emitted` presents it as
// one that never sent.
QueueState padding_queue(const char* mid, Instant now, std::optional<Instant> last_emitted = std::nullopt) {
    QueueState q = media_queue(mid, now, 0);
    q.use_for_padding = true;
    q.last_emitted = last_emitted;
    return q;
}

// The empty queue "a" is passed over, and "b", though paced, goes at once because no debt has been
// run up yet.
TEST(LeakyBucketPacer, FirstQueueWithPacketsIsServedAtOnce) {
    LeakyBucketPacer p(1'000'000);
    EXPECT_EQ(p.configured_rate(), 2'000'000);
    auto paced = media_queue("b", T0, 2, 1000, false);
    EXPECT_FALSE(p.handle_timeout(T0, {media_queue("a", T0, 0), paced}));
    auto got = p.poll_queue();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->queue, qid("b"));
    EXPECT_FALSE(got->cluster);
}

TEST(LeakyBucketPacer, OnePacketPerStepAndARepollOneMicrosecondLater) {
    LeakyBucketPacer p(1'000'000);
    p.handle_timeout(T0, {media_queue("a", T0, 2)});
    ASSERT_TRUE(p.poll_queue());
    // The second packet waits for the next timer step, asked for 1 us on.
    EXPECT_FALSE(p.poll_queue());
    EXPECT_EQ(p.poll_timeout(), T0 + 1us);
    // The send is registered before the next step, which then allows one more hand-out.
    p.register_send(T0, 1000, qid("a"));
    p.handle_timeout(T0 + 1us, {media_queue("a", T0, 1)});
    EXPECT_TRUE(p.poll_queue());
    EXPECT_FALSE(p.poll_queue());
}

TEST(LeakyBucketPacer, UnpacedQueueGoesDespiteTheDebt) {
    LeakyBucketPacer p(500'000);
    p.handle_timeout(T0, {media_queue("a", T0, 1)});
    ASSERT_TRUE(p.poll_queue());
    // At 1 Mbps these 60,000 bytes take 480 ms to drain, twelve times the 40 ms burst, so a paced
    // queue would have to wait here.
    p.register_send(T0, 60'000, qid("a"));
    p.handle_timeout(T0, {media_queue("a", T0, 1)});
    EXPECT_GT(p.media_debt(), 0u);
    EXPECT_TRUE(p.poll_queue());
}

TEST(LeakyBucketPacer, PacedQueueWaitsWhileTheDebtExceedsABurst) {
    struct Row {
        const char* name;
        double rate;
        std::uint64_t debt;
        Duration wait;
    };
    // A wait of 0 ms means the packet goes at once. Otherwise the wait is the time for the whole
    // debt to drain, not just the part above the cap: 10,000 bytes at 1 Mbps give 80 ms, not 40
    // ms. The two 20 Mbps rows sit at the edge: 63,000 bytes take 25.2 ms, equal to the cap, and
    // wait, while 62,000 take 24.8 ms and go.
    const Row rows[] = {
        // drain 80 ms >= cap 40 ms
        {"1 Mbps, 10,000 bytes", 1'000'000, 10'000, 80ms},
        // drain 32 ms < cap 40 ms
        {"1 Mbps, 4,000 bytes", 1'000'000, 4'000, 0ms},
        // cap = min(40 ms, 63,000 bytes = 25.2 ms)
        {"20 Mbps, 63,000 bytes", 20'000'000, 63'000, 25200us},
        {"20 Mbps, 62,000 bytes", 20'000'000, 62'000, 0ms},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Halved because the constructor doubles the start bitrate.
        LeakyBucketPacer p(row.rate / 2);
        p.handle_timeout(T0, {media_queue("a", T0, 1, 100, false)});
        EXPECT_EQ(p.pacing_rate(), row.rate);
        ASSERT_TRUE(p.poll_queue());
        p.register_send(T0, row.debt, qid("a"));
        EXPECT_EQ(p.media_debt(), row.debt);
        // Stepping at the same instant lets nothing drain, so the decision rests on exactly
        // `row.debt`.
        p.handle_timeout(T0, {media_queue("a", T0, 1, 100, false)});
        if (row.wait == 0ms) {
            EXPECT_TRUE(p.poll_queue());
        } else {
            EXPECT_FALSE(p.poll_queue());
            ASSERT_TRUE(p.next_action());
            EXPECT_EQ(p.next_action()->at, T0 + row.wait);
            // The timeout comes at most 40 ms after the step.
            EXPECT_EQ(p.poll_timeout(), T0 + std::min<Duration>(row.wait, 40ms));
        }
    }
}

TEST(LeakyBucketPacer, DebtsHoldAtMostHalfASecondOfTheirRates) {
    LeakyBucketPacer p(500'000);
    p.set_padding_rate(50'000);
    // The pacing rate is 0 until a first step, so this one has to come before the sends whose debt
    // is checked.
    p.handle_timeout(T0, {media_queue("a", T0, 1)});
    // The 120,000 bytes sent exceed both limits: half a second is 62,500 bytes at 1 Mbps and 3,125
    // bytes at 50 kbps.
    for (int i = 0; i < 100; ++i) p.register_send(T0, 1200, qid("a"));
    EXPECT_EQ(p.media_debt(), 62'500u);
    EXPECT_EQ(p.padding_debt(), 3'125u);
    // 10 ms at 1 Mbps drains 1,250 bytes.
    p.handle_timeout(T0 + 10ms, {});
    EXPECT_EQ(p.media_debt(), 61'250u);
}

TEST(LeakyBucketPacer, DrainRuleRaisesTheRateForLongQueues) {
    struct Row {
        Duration average;
        double rate;
    };
    // The queue holds 120,000 bytes, or 960,000 bits. An average wait of 1.9 s leaves 100 ms of
    // the 2 s limit, which takes 9.6 Mbps; at 2.5 s the limit has passed and the expected rate
    // sends the same bits in 1 ms, 960 Mbps.
    for (Row row : {Row{1900ms, 9'600'000}, Row{2500ms, 960'000'000}}) {
        LeakyBucketPacer p(100'000);
        QueueState q = media_queue("a", T0, 100, 1200);
        // The pacer is given a sum over packets, so the average is multiplied by the packet count.
        q.total_queue_time = row.average * 100;
        p.handle_timeout(T0, {q});
        EXPECT_NEAR(p.pacing_rate(), row.rate, row.rate * 1e-9);
    }
}

TEST(LeakyBucketPacer, PaddingRequestsFiveMillisecondsOfThePaddingRate) {
    LeakyBucketPacer p(1'000'000);
    p.set_padding_rate(50'000);
    auto req = p.handle_timeout(T0, {media_queue("a", T0, 0), padding_queue("p", T0)});
    ASSERT_TRUE(req);
    // 50,000 bps over 5 ms is 250 bits, or 31.25 bytes, cut to 31.
    EXPECT_EQ(*req, (PaddingRequest{qid("p"), 31}));
    // The padding queue is handed out at the next poll.
    auto got = p.poll_queue();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->queue, qid("p"));

    // No request while media waits, or while a debt is owed.
    EXPECT_FALSE(p.handle_timeout(T0 + 1ms, {media_queue("a", T0, 1), padding_queue("p", T0)}));
    p.register_send(T0 + 1ms, 31, qid("p"));
    // The step falls at the same instant as the send, so the 31 bytes are still owed.
    EXPECT_FALSE(p.handle_timeout(T0 + 1ms, {padding_queue("p", T0)}));
}

TEST(LeakyBucketPacer, PaddingGoesToTheQueueThatPaddedLongestAgo) {
    LeakyBucketPacer p(1'000'000);
    p.set_padding_rate(50'000);
    // "y" and "z" tie at 5 ms ago, and the first in order wins.
    auto req = p.handle_timeout(T0, {padding_queue("x", T0, T0 - 1ms), padding_queue("y", T0, T0 - 5ms),
                                     padding_queue("z", T0, T0 - 5ms)});
    ASSERT_TRUE(req);
    EXPECT_EQ(req->queue, qid("y"));
    // Without a `last_emitted`, "y" counts as older than any queue that has one.
    req = p.handle_timeout(T0, {padding_queue("x", T0, T0 - 1ms), padding_queue("y", T0)});
    ASSERT_TRUE(req);
    EXPECT_EQ(req->queue, qid("y"));
}

TEST(LeakyBucketPacer, ProbeClusterRequestsPaddingAndFinishes) {
    LeakyBucketPacer p(1'000'000);
    bwe::ProbeClusterConfig config;
    config.cluster = rtcp::TwccClusterId{4};
    config.target_bitrate = 4'000'000;
    config.target_duration = 15ms;  // 7,500 bytes
    config.min_packet_count = 5;
    config.min_probe_delta = 2ms;  // 1,000 bytes a request
    p.push_probe_cluster(config);

    auto req = p.handle_timeout(T0, {padding_queue("p", T0)});
    ASSERT_TRUE(req);
    EXPECT_EQ(*req, (PaddingRequest{qid("p"), 1000}));
    // While the probe runs, its target replaces the configured 2 Mbps.
    EXPECT_EQ(p.pacing_rate(), 4'000'000);
    auto got = p.poll_queue();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->cluster, rtcp::TwccClusterId{4});

    // No second request within min_probe_delta.
    p.register_send(T0, 1000, qid("p"));
    EXPECT_FALSE(p.handle_timeout(T0 + 1ms, {padding_queue("p", T0)}));

    Instant t = T0 + 2ms;
    // Steps are spaced by `min_probe_delta`, so a new request may come at each. The 7,500-byte
    // target takes eight packets of 1,000 bytes, which also covers the minimum of five; the bound
    // of 20 keeps a cluster that never finishes from hanging the test.
    for (int i = 0; i < 20 && p.has_probe_clusters(); ++i, t += 2ms) {
        if (p.handle_timeout(t, {padding_queue("p", t)})) {
            ASSERT_TRUE(p.poll_queue());
            p.register_send(t, 1000, qid("p"));
        }
    }
    EXPECT_FALSE(p.has_probe_clusters());
    EXPECT_EQ(p.take_finished_cluster(), rtcp::TwccClusterId{4});
    EXPECT_FALSE(p.take_finished_cluster());
}

TEST(LeakyBucketPacer, WithoutAPaddingQueueClustersAreDropped) {
    LeakyBucketPacer p(1'000'000);
    bwe::ProbeClusterConfig config;
    config.target_bitrate = 1'000'000;
    config.target_duration = 15ms;
    p.push_probe_cluster(config);
    // "a" is not marked for padding, so nothing could carry the probe, and the cluster is
    // discarded rather than kept for a later step.
    EXPECT_FALSE(p.handle_timeout(T0, {media_queue("a", T0, 0)}));
    EXPECT_FALSE(p.has_probe_clusters());
}

TEST(LeakyBucketPacer, TimeoutIsAtMostFortyMillisecondsAfterTheLastStep) {
    LeakyBucketPacer p(1'000'000);
    // Before the first step there is no instant to count from.
    EXPECT_FALSE(p.poll_timeout());
    p.handle_timeout(T0, {media_queue("a", T0, 0)});
    EXPECT_EQ(p.poll_timeout(), T0 + 40ms);
}

// A paced queue that always has 1,200-byte packets waiting, stepped whenever
// the pacer asks: over two simulated seconds at 20 Mbps it never runs more
// than 63,000 bytes and one packet ahead of the rate.
TEST(LeakyBucketPacer, PacedQueueStaysWithinABurstOfTheRate) {
    constexpr double kRate = 20'000'000;
    LeakyBucketPacer p(kRate / 2);
    Instant now = T0;
    Instant first{};
    std::uint64_t sent = 0;
    double worst = 0;
    int steps = 0;
    // The step bound ends the loop even if the pacer stops moving time forward.
    while (now < T0 + 2s && steps++ < 100'000) {
        p.handle_timeout(now, {media_queue("a", now, 10, 1200, false)});
        if (p.poll_queue()) {
            if (sent == 0) first = now;
            sent += 1200;
            p.register_send(now, 1200, qid("a"));
            // Bytes the rate permits since the first packet, which itself counts as sent ahead.
            const double allowed = kRate * std::chrono::duration<double>(now - first).count() / 8;
            worst = std::max(worst, static_cast<double>(sent) - allowed);
        }
        auto next = p.poll_timeout();
        ASSERT_TRUE(next);
        // A timeout that is already due must not turn the simulated clock back.
        now = std::max(*next, now);
    }
    EXPECT_LE(worst, 63'000.0 + 1200.0);
    // And it keeps up with the rate.
    EXPECT_GE(static_cast<double>(sent), kRate * 1.9 / 8);
}

TEST(NullPacer, ServesTheQueueThatSentLongestAgo) {
    Pacer p{NullPacer{}};
    EXPECT_TRUE(p.is_null());
    const std::vector<QueueState> states = {media_queue("a", T0, 1), media_queue("b", T0, 1), media_queue("c", T0, 0)};
    // Passes a copy, since the step swaps the vector's contents away.
    p.handle_timeout(T0, std::vector<QueueState>(states));
    EXPECT_FALSE(p.poll_timeout());
    auto got = p.poll_queue();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->queue, qid("a"));
    p.register_send(T0, 100, qid("a"));
    // "b" never sent.
    EXPECT_EQ(p.poll_queue()->queue, qid("b"));
    p.register_send(T0 + 1ms, 100, qid("b"));
    EXPECT_EQ(p.poll_queue()->queue, qid("a"));
    // The wake flag asks for an immediate step.
    EXPECT_EQ(p.poll_timeout(), T0);
    // The step clears the wake flag, and as the poll finds nothing waiting, it stays clear.
    p.handle_timeout(T0 + 2ms, {media_queue("a", T0, 0)});
    EXPECT_FALSE(p.poll_queue());
    EXPECT_FALSE(p.poll_timeout());
}

}  // namespace
}  // namespace pelago::pacer
