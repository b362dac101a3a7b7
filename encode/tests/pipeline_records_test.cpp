/*
 * Checks small pieces of pipeline state: merged keyframe asks, a running maximum, millisecond
 * stamps and a bounded frame queue. Each test builds its own object and reads it back directly.
 * Only the queue test starts a second thread, because its third frame can't go in until one is
 * taken out.
 */
#include "encode/pipeline_records.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace halvern::encode {
namespace {

TEST(KeyframeAskSlot, KeepsTheSpanAndASaturatingCountOfPendingAsks) {
    KeyframeAskSlot slot;
    EXPECT_FALSE(slot.take_flag());
    EXPECT_FALSE(slot.take());
    const base::Instant t0{};
    slot.record(t0 + std::chrono::milliseconds(50));
    // The asks arrive out of time order, so the span has to come from comparing instants: 50, 20,
    // 90 must give 20 to 90.
    slot.record(t0 + std::chrono::milliseconds(20));
    slot.record(t0 + std::chrono::milliseconds(90));
    EXPECT_TRUE(slot.take_flag());
    EXPECT_FALSE(slot.take_flag());
    // Taking the flag clears only the flag; the span and count stay until this call.
    auto p = slot.take();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->oldest, t0 + std::chrono::milliseconds(20));
    EXPECT_EQ(p->newest, t0 + std::chrono::milliseconds(90));
    EXPECT_EQ(p->count, 3u);
    EXPECT_FALSE(slot.take());
}

TEST(PipelineRecords, EncodeTimeMaximumOnlyRises) {
    PipelineCounters c;
    for (std::uint64_t us : {40u, 900u, 300u}) c.note_encode_time_max(us);
    EXPECT_EQ(c.encode_time_max_us.load(), 900u);
    EXPECT_EQ(c.encode_time_histogram.size(), 29u);
}

TEST(PipelineRecords, GaugeStampsCountFromOnePastTheOrigin) {
    PipelineGauges g;
    EXPECT_EQ(g.stamp(g.origin), 1u);
    // An instant before the origin is held at 1 instead of wrapping below zero.
    EXPECT_EQ(g.stamp(g.origin - std::chrono::seconds(1)), 1u);
    EXPECT_EQ(g.stamp(g.origin + std::chrono::milliseconds(250)), 251u);
}

TEST(FrameChannel, TheThirdFrameWaitsForTheReceiverAndAGoneReceiverFailsTheSend) {
    auto [tx, rx] = frame_channel();
    ASSERT_TRUE(tx.blocking_send(EncodedFrame{{1}, 20, 1, true}));
    ASSERT_TRUE(tx.blocking_send(EncodedFrame{{2}, {}, 2, false}));
    EXPECT_FALSE(tx.try_send(EncodedFrame{{3}, {}, 3, false}));
    std::thread peer([&rx] { (void)rx.blocking_recv(); });
    EXPECT_TRUE(tx.blocking_send(EncodedFrame{{3}, {}, 3, false}));
    // Joining first keeps rx from being moved while the thread still uses it.
    peer.join();
    { auto gone = std::move(rx); }
    auto failed = tx.blocking_send(EncodedFrame{{4}, {}, 4, false});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().capture_ms, 4u);
}

}  // namespace
}  // namespace halvern::encode
