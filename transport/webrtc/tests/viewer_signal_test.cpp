#include "transport/webrtc/viewer_signal.hpp"

#include <gtest/gtest.h>

#include "base/log/capture_sink.hpp"

namespace halvern::transport::webrtc {
namespace {

using log::Level;

ViewerSignal candidate(std::string text = "candidate:1 1 udp 2122260223 127.0.0.1 5000 typ host") {
    return ViewerSignal{ViewerSignal::Candidate{std::move(text), "0", 0, std::nullopt}};
}
ViewerSignal offer(std::size_t bytes = 40) { return ViewerSignal{ViewerSignal::Offer{std::string(bytes, 'v')}}; }

constexpr std::string_view kFirstDrop =
    "remote candidate dropped: the peer's signal queue is full (`cap` signals it has not taken); the rest of this "
    "run is at trace, and its count comes with the next signal queued";
constexpr std::string_view kStillFull = "remote candidate dropped: the peer's signal queue is still full";
constexpr std::string_view kAgain =
    "the peer's signal queue takes the viewer's signals again: `refused` in a row were dropped while it was full";
constexpr std::string_view kDeepest =
    "the viewer's signals are waiting for the peer to take them: the queue is the deepest it has been (said at 8 and "
    "each doubling); every one is kept, up to cap";

void take_one(SignalQueue& q) {
    auto s = q.peer.receiver.try_recv();
    ASSERT_TRUE(s.has_value());
    note_signal_taken(*q.peer.counters, *s);
}

TEST(ForwardViewerSignal, AFullQueueWarnsAtTheFirstDropTracesTheRunAndWarnsWhenItTakesAgain) {
    log::ScopedCapture logs;
    auto q = make_signal_queue(2);
    EXPECT_EQ(forward_viewer_signal(q.handle, "s1", candidate()), std::nullopt);
    EXPECT_EQ(forward_viewer_signal(q.handle, "s1", candidate()), std::nullopt);
    take_one(q);
    EXPECT_EQ(forward_viewer_signal(q.handle, "s1", candidate()), std::nullopt);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(forward_viewer_signal(q.handle, "s1", candidate()), kQueueFull);

    auto first = logs->find(Level::Warn, kFirstDrop);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].field_text("cap"), "2");
    EXPECT_EQ(first[0].field_text("taken"), "1");
    EXPECT_EQ(first[0].field_text("dropped_total"), "1");
    auto rest = logs->find(Level::Trace, kStillFull);
    ASSERT_EQ(rest.size(), 2u);
    EXPECT_EQ(rest[0].field_text("in_a_row"), "2");
    EXPECT_EQ(rest[1].field_text("in_a_row"), "3");

    take_one(q);
    EXPECT_EQ(forward_viewer_signal(q.handle, "s1", candidate()), std::nullopt);
    auto again = logs->find(Level::Warn, kAgain);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].field_text("refused"), "3");
    EXPECT_EQ(again[0].field_text("dropped_total"), "3");
    EXPECT_EQ(q.handle.counters->queued.load(), 4u);
    EXPECT_EQ(q.handle.counters->in_a_row.load(), 0u);

    // A later run starts with a warning again; the total keeps counting.
    logs->clear();
    EXPECT_EQ(forward_viewer_signal(q.handle, "s1", offer(123)), kQueueFull);
    auto offer_drop = logs->find(Level::Warn,
                                 "re-offer dropped: the peer's signal queue is full (`cap` signals it has not taken)");
    ASSERT_EQ(offer_drop.size(), 1u);
    EXPECT_EQ(offer_drop[0].field_text("bytes"), "123");
    EXPECT_EQ(offer_drop[0].field_text("dropped_total"), "4");
    EXPECT_EQ(q.handle.counters->dropped_total.load(), 4u);
}

TEST(ForwardViewerSignal, TheDepthIsSaidAtEightAndEachDoublingOnlyAtNewMaxima) {
    log::ScopedCapture logs;
    auto q = make_signal_queue(64);
    for (int i = 0; i < 8; ++i) ASSERT_EQ(forward_viewer_signal(q.handle, "s", candidate()), std::nullopt);
    ASSERT_EQ(logs->find(Level::Debug, kDeepest).size(), 1u);
    EXPECT_EQ(logs->find(Level::Debug, kDeepest)[0].field_text("depth"), "8");
    // Back down and up to 8 again: no new maximum, no line.
    for (int i = 0; i < 4; ++i) take_one(q);
    for (int i = 0; i < 4; ++i) ASSERT_EQ(forward_viewer_signal(q.handle, "s", candidate()), std::nullopt);
    EXPECT_EQ(logs->find(Level::Debug, kDeepest).size(), 1u);
    for (int i = 0; i < 8; ++i) ASSERT_EQ(forward_viewer_signal(q.handle, "s", candidate()), std::nullopt);
    auto said = logs->find(Level::Debug, kDeepest);
    ASSERT_EQ(said.size(), 2u);
    EXPECT_EQ(said[1].field_text("depth"), "16");
    EXPECT_EQ(q.handle.counters->max_depth.load(), 16u);
}

TEST(ForwardViewerSignal, AnEndedPeerLeavesTheCountersAsTheyWere) {
    log::ScopedCapture logs;
    auto q = make_signal_queue(4);
    ASSERT_EQ(forward_viewer_signal(q.handle, "s", offer()), std::nullopt);
    { auto gone = std::move(q.peer); }
    EXPECT_EQ(forward_viewer_signal(q.handle, "s", candidate()), kPeerEnded);
    auto line = logs->find(Level::Debug, "viewer signal not delivered: the peer has ended");
    ASSERT_EQ(line.size(), 1u);
    EXPECT_EQ(line[0].field_text("kind"), "candidate");
    const auto& c = *q.handle.counters;
    EXPECT_EQ(c.queued.load(), 1u);
    EXPECT_EQ(c.dropped_total.load(), 0u);
    EXPECT_EQ(c.in_a_row.load(), 0u);
    EXPECT_EQ(c.max_depth.load(), 1u);
}

}  // namespace
}  // namespace halvern::transport::webrtc
