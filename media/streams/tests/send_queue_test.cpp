#include "media/streams/send_queue.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "media/streams/tests/packets.hpp"

namespace pelago::streams {
namespace {

using namespace std::chrono_literals;

using fixture::packet;
using fixture::T0;

void expect_idle(const SendQueue& q) {
    EXPECT_EQ(q.unsent_count(), 0u);
    EXPECT_EQ(q.unsent_size(), 0u);
    EXPECT_EQ(q.queue_time(), Duration{});
    EXPECT_FALSE(q.last_update());
}

TEST(SendQueue, WritingLeavesAccountingAlone) {
    SendQueue q;
    q.push(packet(1));
    EXPECT_EQ(q.size(), 1u);
    expect_idle(q);
    EXPECT_EQ(q.head(), nullptr);
}

TEST(SendQueue, StampedTogetherReleasedApart) {
    SendQueue q;
    for (SeqNo n = 1; n <= 3; ++n) q.push(packet(n, 100 * n));
    q.stamp(T0);
    EXPECT_EQ(q.unsent_count(), 3u);
    EXPECT_EQ(q.unsent_size(), 600u);
    EXPECT_EQ(q.last_update(), T0);

    EXPECT_EQ(q.next(T0 + 10ms)->seq_no, 1u);
    // Packets 2 and 3 waited 10 ms each.
    EXPECT_EQ(q.queue_time(), 20ms);
    EXPECT_EQ(q.unsent_size(), 500u);
    EXPECT_EQ(q.next(T0 + 20ms)->seq_no, 2u);
    // Only the third packet's wait is left.
    EXPECT_EQ(q.queue_time(), 20ms);
    EXPECT_EQ(q.unsent_count(), 1u);
    EXPECT_EQ(q.last_emitted(), T0 + 20ms);

    EXPECT_EQ(q.next(T0 + 35ms)->seq_no, 3u);
    expect_idle(q);
    EXPECT_EQ(q.last_emitted(), T0 + 35ms);
    EXPECT_FALSE(q.next(T0 + 40ms));
}

TEST(SendQueue, UnstampedTailWaitsForItsTimerStep) {
    SendQueue q;
    q.push(packet(1));
    q.stamp(T0);
    q.push(packet(2));
    EXPECT_EQ(q.next(T0 + 1ms)->seq_no, 1u);
    // Written but not stamped: not released even when asked.
    EXPECT_EQ(q.head(), nullptr);
    EXPECT_FALSE(q.next(T0 + 2ms));
    expect_idle(q);

    q.stamp(T0 + 5ms);
    EXPECT_EQ(q.head()->timestamp, T0 + 5ms);
    // A second stamp leaves the stamped packet's instant alone.
    q.stamp(T0 + 9ms);
    EXPECT_EQ(q.head()->timestamp, T0 + 5ms);
    EXPECT_EQ(q.unsent_count(), 1u);
}

TEST(SendQueue, LaterStampAddsOnlyTheNewPackets) {
    SendQueue q;
    q.push(packet(1));
    q.stamp(T0);
    q.push(packet(2));
    q.push(packet(3));
    q.stamp(T0 + 10ms);
    EXPECT_EQ(q.unsent_count(), 3u);
    // Packet 1 waited 10 ms when the others joined.
    EXPECT_EQ(q.queue_time(), 10ms);
    q.update_timing(T0 + 12ms);
    EXPECT_EQ(q.queue_time(), 16ms);
    // A step back in time adds nothing and takes nothing.
    q.update_timing(T0 + 11ms);
    EXPECT_EQ(q.queue_time(), 16ms);
}

TEST(SendQueue, ReleaseBeforeItsStampNeverGoesNegative) {
    SendQueue q;
    q.push(packet(1));
    q.push(packet(2));
    q.stamp(T0);
    q.update_timing(T0 + 4ms);
    ASSERT_EQ(q.queue_time(), 8ms);
    q.next(T0 - 1s);
    EXPECT_GE(q.queue_time(), Duration{});
    EXPECT_EQ(q.unsent_count(), 1u);
}

// The queue keeps its packets in a ring: released and written in turns so
// the oldest packet sits at every offset, and grown while it wraps, it must
// hand out every packet once, in order, with its own payload and stamp.
TEST(SendQueue, OrderKeptAcrossWrapAndGrowth) {
    SendQueue q;
    SeqNo written = 0;
    SeqNo released = 0;
    auto write = [&](std::size_t count, Instant at) {
        for (std::size_t i = 0; i < count; ++i, ++written) q.push(packet(written, 10 + written));
        q.stamp(at);
    };
    auto release = [&](std::size_t count, Instant at) {
        for (std::size_t i = 0; i < count; ++i, ++released) {
            auto p = q.next(at);
            ASSERT_TRUE(p);
            EXPECT_EQ(p->seq_no, released);
            EXPECT_EQ(p->payload_len(), 10u + released);
        }
    };
    Instant t = T0;
    for (int turn = 0; turn < 40; ++turn, t += 1ms) {
        // Lengths that do not divide any ring length, and bursts past it.
        write(turn % 5 == 4 ? 37 : 7, t);
        release(turn % 5 == 4 ? 30 : 5, t);
        EXPECT_EQ(q.size(), written - released);
        EXPECT_EQ(q.unsent_count(), written - released);
    }
    q.push(packet(written, 1));
    EXPECT_EQ(q.head()->seq_no, released);
    release(written - released, t);
    EXPECT_EQ(q.head(), nullptr);  // the last one waits for its stamp
    EXPECT_EQ(q.size(), 1u);
}

TEST(SendQueue, ClearResetsEverything) {
    SendQueue q;
    q.push(packet(1));
    q.stamp(T0);
    q.next(T0);
    q.push(packet(2));
    q.stamp(T0);
    q.clear();
    EXPECT_TRUE(q.empty());
    expect_idle(q);
    EXPECT_FALSE(q.last_emitted());
}

}  // namespace
}  // namespace pelago::streams
