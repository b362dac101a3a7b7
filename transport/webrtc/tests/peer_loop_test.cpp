// The loop's own rules on a scripted session, for what the real stack
// cannot be made to do on demand: a stack that always has one more datagram
// with its timeout already due, and a stack that fails.

#include <gtest/gtest.h>

#include "base/log/capture_sink.hpp"
#include "transport/webrtc/tests/peer_harness.hpp"
#include "transport/webrtc/peer_paths.hpp"
#include "transport/webrtc/peer_steering.hpp"
#include "transport/webrtc/tests/scripted_peer.hpp"

namespace halvern::transport::webrtc::test {
namespace {

TEST(PeerLoop, AtMostThirtyTwoDueTimeoutsFollowOneAnotherBeforeTheSelect) {
    PeerHarness h;
    ScriptedPeer p(h);
    std::optional<LoopEnd> end;
    // The coroutine keeps a reference to its lambda: the lambda must outlive it.
    auto body = [&]() -> base::rt::Awaitable<void> {
        end = co_await peer_loop(*p.state, *p.channels);
    };
    auto task = h.sim.spawn("loop", body());
    h.sim.run_until_idle();
    ASSERT_FALSE(end);
    // 32 at once, the 33rd through the select's timer; then seven at once
    // until the session stops sending, and one more through the select.
    EXPECT_EQ(p.rtc->timeouts, 41u);
    EXPECT_EQ(p.state->turn.window.woke_timer, 2u);
    EXPECT_EQ(h.wire->sends, 40u);
    p.close_flag->send(true);
    h.sim.run_until_idle();
    ASSERT_TRUE(end && *end);
    EXPECT_EQ(**end, PeerEnd::Closed);
}

// A stack whose timeout is always due but that has nothing to send: the
// loop waits 1 ms a turn, and each wake counts once, as a wake and for its
// lateness (none on the manual clock).
TEST(PeerLoop, AnIdleStackDueAtOnceWakesTheLoopEveryMillisecond) {
    PeerHarness h;
    ScriptedPeer p(h);
    p.rtc->busy_for = 0;
    p.rtc->idle_due = true;
    std::optional<LoopEnd> end;
    auto body = [&]() -> base::rt::Awaitable<void> {
        end = co_await peer_loop(*p.state, *p.channels);
    };
    auto task = h.sim.spawn("loop", body());
    h.sim.run_until_idle();
    const TrafficWindow& w = p.state->turn.window;
    const std::uint64_t woke = w.woke_timer;
    for (int i = 0; i < 100; ++i) h.sim.advance(1ms);
    EXPECT_EQ(w.woke_timer - woke, 100u);
    EXPECT_EQ(w.late_count, 100u);
    EXPECT_EQ(w.late_sum_us, 0u);
    EXPECT_EQ(w.late_max_us, 0u);
    p.close_flag->send(true);
    h.sim.run_until_idle();
    ASSERT_TRUE(end && *end);
}

// The stack's error ends the loop; the task reports it as the peer's error,
// and a datagram longer than the loop's buffer never reaches the stack.
TEST(PeerLoop, TheStacksErrorEndsThePeerAsItsError) {
    log::ScopedCapture logs(log::Level::Debug);
    PeerHarness h;
    ScriptedPeer p(h);
    p.rtc->busy_for = 0;
    p.rtc->fail_datagrams = true;
    auto events = std::move(*p.events);
    auto task = h.sim.spawn("peer", run_peer(std::move(p.state), std::move(*p.channels)));
    h.sim.run_until_idle();
    (void)p.incoming->try_send(socket::HostDatagram{std::vector<std::uint8_t>(2049, 0x80), PeerHarness::kViewer});
    h.sim.run_until_idle();
    EXPECT_TRUE(events.try_recv().error() == base::rt::RecvError::empty);
    EXPECT_EQ(logs->count("datagram longer than the receive buffer dropped"), 1u);

    (void)p.incoming->try_send(socket::HostDatagram{std::vector<std::uint8_t>(2048, 0x80), PeerHarness::kViewer});
    h.sim.run_until_idle();
    auto ended = events.try_recv();
    ASSERT_TRUE(ended);
    ASSERT_TRUE(std::holds_alternative<event::PeerEnded>(*ended));
    EXPECT_EQ(std::get<event::PeerEnded>(*ended).end, PeerEnd::Error);
    EXPECT_EQ(logs->containing("webrtc peer loop failed: ").size(), 1u);
    auto line = logs->find("halvern_transport::webrtc", "peer ended before the connection came up");
    ASSERT_EQ(line.size(), 1u);
    EXPECT_EQ(log::field_text(*line[0].field("reason")), "peer_error");
    EXPECT_EQ(log::field_text(*line[0].field("stage")), "ice_never_connected");
    EXPECT_EQ(line[0].level, log::Level::Info);
    EXPECT_EQ(h.book.holders(), 0u);
}

}  // namespace
}  // namespace halvern::transport::webrtc::test

namespace halvern::transport::webrtc::test {
namespace {

TEST(PeerPlayout, TheViewersReportAndAPathChangeReachThePlayoutController) {
    PeerHarness h;
    ScriptedPeer p(h);
    auto& playout = p.state->media.playout;
    playout.playout_on_stats(h.now(), std::chrono::milliseconds(80), 0.0f, 0);
    ASSERT_EQ(playout.rtt_envelope_rounded_ms(), 80u);
    std::optional<std::expected<void, RtcError>> done;
    // The coroutine keeps a reference to its lambda: the lambda must outlive it.
    auto body = [&]() -> base::rt::Awaitable<void> {
        playout::ViewerReport report;
        report.engine = playout::ViewerEngine::webkit;
        report.jbuf_target_ms = 40.0;
        done = co_await handle_peer_control(*p.state, *p.channels, PeerControl{report});
    };
    auto task = h.sim.spawn("control", body());
    h.sim.run_until_idle();
    ASSERT_TRUE(done && *done);
    EXPECT_EQ(playout.engine(), playout::ViewerEngine::webkit);
    EXPECT_EQ(playout.viewer_target_ms(), 40.0);
    publish_path_change(*p.state, "selected_pair");
    EXPECT_FALSE(playout.rtt_envelope_rounded_ms()) << "a new path's round trip is unknown";
}

}  // namespace
}  // namespace halvern::transport::webrtc::test
