#include "capture/capturer/capture_channel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace halvern::capture {
namespace {

CapturedFrame frame(std::uint64_t ms, std::uint32_t w = 1920, std::uint32_t h = 1080) {
    // The payload's size does not matter to the channel; a marker byte does.
    return CapturedFrame{std::vector<std::uint8_t>(16, static_cast<std::uint8_t>(ms)), ms, w, h};
}

TEST(CaptureChannel, AStalledReceiverHoldsTwoFramesAndCountsTheRest) {
    auto [tx, rx] = capture_channel();
    // Ten seconds of 1080p60 while the encode thread waits on its peer.
    for (std::uint64_t i = 0; i < 600; ++i) {
        auto outcome = tx.send(frame(i * 16));
        EXPECT_EQ(outcome, i < 2 ? SendOutcome::sent : SendOutcome::sent_evicting_oldest);
        ASSERT_LE(rx.len(), kCaptureChannelCapacity);
    }
    EXPECT_EQ(rx.take_evicted(), 598u);
    EXPECT_EQ(rx.take_evicted(), 0u);
    // What is left are the two newest, oldest first.
    auto a = rx.try_recv();
    auto b = rx.try_recv();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->capture_ms, 598u * 16);
    EXPECT_EQ(b->capture_ms, 599u * 16);
    RecvFailure why{};
    EXPECT_FALSE(rx.try_recv(&why));
    EXPECT_EQ(why, RecvFailure::empty);
}

TEST(CaptureChannel, SendFailsOnceTheReceiverIsGone) {
    auto [tx, rx] = capture_channel();
    EXPECT_FALSE(tx.consumer_gone());
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.consumer_gone());
    EXPECT_EQ(tx.send(frame(1)), SendOutcome::consumer_gone);
}

TEST(CaptureChannel, ReceiverSeesTheEndOnlyAfterEverySenderWentAndTheQueueEmptied) {
    auto [tx, rx] = capture_channel();
    auto clone = tx;
    tx.send(frame(7));
    { auto gone = std::move(tx); }
    RecvFailure why{};
    EXPECT_TRUE(rx.recv_until(std::chrono::steady_clock::now()));
    EXPECT_FALSE(rx.recv_until(std::chrono::steady_clock::now(), &why));
    EXPECT_EQ(why, RecvFailure::timed_out);  // the clone still sends
    { auto gone = std::move(clone); }
    EXPECT_FALSE(rx.recv_until(std::chrono::steady_clock::now() + std::chrono::hours(1), &why));
    EXPECT_EQ(why, RecvFailure::closed);
}

TEST(CaptureChannel, SpentAndEvictedBuffersGoBackToTheSendersUpToTheSpares) {
    auto [tx, rx] = capture_channel();
    EXPECT_EQ(tx.spare_buffer().capacity(), 0u);  // nothing handed back yet
    // The receiver's spent frame comes back as the same memory.
    tx.send(frame(1));
    auto got = rx.try_recv();
    ASSERT_TRUE(got);
    const std::uint8_t* memory = got->data.data();
    rx.recycle(std::move(got->data));
    auto spare = tx.spare_buffer();
    EXPECT_EQ(spare.data(), memory);
    EXPECT_EQ(tx.spare_buffer().capacity(), 0u);
    // An evicted frame's buffer stays behind for the next picture.
    tx.send(frame(2));
    tx.send(frame(3));
    tx.send(frame(4));  // evicts 2
    auto evicted = tx.spare_buffer();
    ASSERT_EQ(evicted.size(), 16u);
    EXPECT_EQ(evicted[0], 2);
    // No more than the spares are kept; empty buffers are not kept at all.
    rx.recycle({});
    for (std::size_t i = 0; i < kCaptureSpareBuffers + 3; ++i) rx.recycle(std::vector<std::uint8_t>(8));
    std::size_t kept = 0;
    while (tx.spare_buffer().capacity() != 0) ++kept;
    EXPECT_EQ(kept, kCaptureSpareBuffers);
    // Once the receiver is gone nothing is kept for a capture that stops.
    rx.recycle(std::vector<std::uint8_t>(8));
    { auto gone = std::move(rx); }
    EXPECT_EQ(tx.spare_buffer().capacity(), 0u);
}

TEST(CaptureChannel, AWaitingReceiverWakesForAFrameFromAnotherThread) {
    auto [tx, rx] = capture_channel();
    std::thread sender([tx] { tx.send(frame(42)); });
    auto got = rx.recv_until(std::chrono::steady_clock::now() + std::chrono::seconds(30));
    sender.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->capture_ms, 42u);
}

}  // namespace
}  // namespace halvern::capture
