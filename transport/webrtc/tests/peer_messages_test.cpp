/*
 * Checks the words, names and variant positions of the peer's messages, and how the two ways of
 * sending an event behave when the channel is full or its reader is gone. An offer returns its
 * verdict at once, while the awaited send runs as a task on a runtime and waits for room. The test
 * thread keeps the receiver and joins that task with a deadline.
 */
#include "transport/webrtc/peer_messages.hpp"

#include <gtest/gtest.h>

#include "base/log/capture_sink.hpp"
#include "base/runtime/async.hpp"
#include "base/runtime/runtime.hpp"

namespace halvern::transport::webrtc {
namespace {

using namespace std::chrono_literals;
using base::rt::Awaitable;

TEST(PeerMessages, EndsAndKeyframeReasonsHaveTheirWords) {
    struct Row {
        PeerEnd end;
        std::string_view name, word;
    } rows[] = {
        {PeerEnd::Closed, "Closed", "peer_closed"},          {PeerEnd::ViewerClosed, "ViewerClosed", "peer_closed"},
        {PeerEnd::RtcClosed, "RtcClosed", "peer_closed"},    {PeerEnd::IceTimeout, "IceTimeout", "ice_timeout"},
        {PeerEnd::RestartFailed, "RestartFailed", "ice_restart_failed"}, {PeerEnd::Error, "Error", "peer_error"},
    };
    // Three ends share the word "peer_closed", so by_viewer has to tell ViewerClosed from the
    // other two.
    for (const Row& row : rows) {
        EXPECT_EQ(peer_end_name(row.end), row.name);
        EXPECT_EQ(peer_end_word(row.end), row.word);
        EXPECT_EQ(by_viewer(row.end), row.end == PeerEnd::ViewerClosed);
    }
    EXPECT_EQ(keyframe_by_word(KeyframeBy::PairMoved), "pair_moved");
    EXPECT_EQ(peer_event_name(PeerEvent{event::Answer{"v=0"}}), "Answer");
    // An index is the alternative's place in the variant: one inserted ahead of Answer would make
    // this 11.
    EXPECT_EQ(PeerEvent{event::Answer{}}.index(), 10u);
    EXPECT_EQ(PeerControl{control::ViewerReport{}}.index(), 11u);
}

TEST(PeerMessages, AFullEventChannelSuspendsTheSenderAndRefusesTheOfferedKeyframeRequest) {
    base::rt::Runtime runtime({.workers = 2});
    auto [tx, rx] = base::rt::make_channel<PeerEvent>(kPeerEventCapacity);
    for (std::size_t i = 0; i < kPeerEventCapacity; ++i) ASSERT_TRUE(tx.try_send(PeerEvent{event::IceLost{}}));
    EXPECT_EQ(offer_peer_event(tx, PeerEvent{event::KeyframeRequest{KeyframeBy::ChainBroken}}), Offered::Full);

    // The sender comes in as a parameter because a capture would die with the temporary lambda
    // while the coroutine still runs; tx itself outlives the join.
    auto sending = runtime.spawn("peer", [](base::rt::Sender<PeerEvent>& tx) -> Awaitable<bool> {
        co_return co_await send_peer_event(tx, PeerEvent{event::Connected{}}, "event dropped");
    }(tx));
    // Still waiting: the 65th event has no room.
    EXPECT_FALSE(sending.blocking_join(base::rt::system_timers().after(100ms)).has_value());
    // One event taken frees one slot, which lets the waiting send finish.
    ASSERT_TRUE(rx.try_recv());
    auto sent = sending.blocking_join(base::rt::system_timers().after(5s));
    ASSERT_TRUE(sent);
    EXPECT_TRUE(*sent);
    // With 64 slots, 63 IceLost fillers are still ahead of Connected.
    for (std::size_t i = 0; i < kPeerEventCapacity - 1; ++i) ASSERT_TRUE(rx.try_recv());
    auto last = rx.try_recv();
    ASSERT_TRUE(last);
    EXPECT_TRUE(std::holds_alternative<event::Connected>(*last));
}

TEST(PeerMessages, AGoneReaderDropsEachEventWithTheSendersLine) {
    log::ScopedCapture logs;
    base::rt::Runtime runtime({.workers = 2});
    auto [tx, rx] = base::rt::make_channel<PeerEvent>(kPeerEventCapacity);
    { auto gone = std::move(rx); }
    // The receiver died with the inner scope, so the verdict is Gone although the channel holds
    // nothing.
    EXPECT_EQ(offer_peer_event(tx, PeerEvent{event::KeyframeRequest{KeyframeBy::ChainBroken}}), Offered::Gone);
    auto sent = runtime.spawn("peer", [](base::rt::Sender<PeerEvent>& tx) -> Awaitable<bool> {
                       co_return co_await send_peer_event(tx, PeerEvent{event::InputOpen{}}, "input open not delivered");
                   }(tx))
                    .blocking_join(base::rt::system_timers().after(5s));
    // The outer value says the task finished in time, the inner bool whether the event was
    // delivered.
    ASSERT_TRUE(sent);
    EXPECT_FALSE(*sent);
    auto line = logs->find("halvern_transport::webrtc", "input open not delivered");
    ASSERT_EQ(line.size(), 1u);
    EXPECT_EQ(line[0].field_text("event"), "InputOpen");
}

}  // namespace
}  // namespace halvern::transport::webrtc
