/*
 * Exercises the rules that decide whether an encoded frame goes out to a viewer and when the
 * encoder is asked for a keyframe. A frame passes the send-queue guard, then the hold decision,
 * and is then noted as written; a lost frame breaks the reference chain, and delta frames are held
 * until a keyframe is written. Requests go through a bounded event channel, which the tests drain
 * to count them and fill to provoke refusals. Time is a manual clock that the tests advance
 * themselves. The last test covers requests caused by the viewer being heard again after a
 * silence.
 */
#include "transport/webrtc/keyframe_hold.hpp"

#include <gtest/gtest.h>

#include "base/log/capture_sink.hpp"

namespace halvern::transport::webrtc {
namespace {

using namespace std::chrono_literals;

// One viewer's send path. Both channel ends live here, so a test can fill the queue as well as
// read the requests from it.
struct Path {
    base::ManualClock clock;
    FrameHold hold;
    std::atomic<std::uint32_t> withheld{0};
    std::pair<base::rt::Sender<PeerEvent>, base::rt::Receiver<PeerEvent>> ch =
        base::rt::make_channel<PeerEvent>(kPeerEventCapacity);
    FrameHoldLinks links() { return {ch.first, withheld}; }
    Instant now() { return clock.now(); }

    // A frame through the guard (at `age_ms`) and the hold: written or not.
    bool frame(bool keyframe, std::uint32_t age_ms = 0) {
        // The guard comes first: a frame it drops does not reach hold_decision, so it is not
        // counted as held and asks for nothing.
        if (send_queue_guard(hold, links(), age_ms, keyframe, 0, now()) == Verdict::Drop) return false;
        if (hold_decision(hold, links(), keyframe, now()) == Verdict::Drop) return false;
        // Reached only when both steps let the frame through, so a dropped keyframe is not noted
        // as written.
        frame_written(hold, keyframe, now());
        return true;
    }
    // Empties the channel, so the next call counts only newer requests. std::get throws on another
    // kind of event, so this must not be called while IceLost fillers are queued.
    std::size_t requests() {
        std::size_t n = 0;
        while (auto e = ch.second.try_recv()) {
            EXPECT_EQ(std::get<event::KeyframeRequest>(*e).by, KeyframeBy::ChainBroken);
            ++n;
        }
        return n;
    }
};

TEST(KeyframeHold, ABrokenChainHoldsDeltaFramesAsksEvery500MsAndEndsWithAWrittenKeyframe) {
    log::ScopedCapture logs;
    Path p;
    EXPECT_TRUE(p.frame(false));
    // Two losses in a row: `lost` counts both, while `why` keeps the first reason.
    frame_not_sent(p.hold, ChainBreak::WriteError, p.now());
    frame_not_sent(p.hold, ChainBreak::Breaker, p.now());
    EXPECT_EQ(p.hold.chain.lost, 2u);
    EXPECT_EQ(p.hold.chain.why, ChainBreak::WriteError);
    EXPECT_EQ(p.requests(), 0u);  // nothing asked at the break itself

    // The first delta frame after the break is held, and it is this frame that sends the request.
    EXPECT_FALSE(p.frame(false));
    EXPECT_EQ(p.requests(), 1u);
    EXPECT_EQ(logs->containing("keyframe requested: the viewer's reference chain is broken").size(), 1u);
    // One short of the interval; the further 1 ms below makes exactly 500, which is enough to ask
    // again.
    p.clock.advance(499ms);
    EXPECT_FALSE(p.frame(false));
    EXPECT_EQ(p.requests(), 0u);
    EXPECT_EQ(logs->count("delta frame held: it references a frame the viewer never got"), 1u);
    p.clock.advance(1ms);
    EXPECT_FALSE(p.frame(false));
    EXPECT_EQ(p.requests(), 1u);
    EXPECT_EQ(logs->count("still no keyframe after asking: asking the encoder again"), 1u);
    // Frames were held at 0, 499 and 500 ms; the first and the last of them asked.
    EXPECT_EQ(p.hold.chain.asks, 2u);
    EXPECT_EQ(p.hold.chain.held, 3u);
    EXPECT_EQ(p.withheld.load(), 3u);

    EXPECT_TRUE(p.frame(true));
    EXPECT_FALSE(p.hold.chain.broken_at);
    EXPECT_EQ(logs->count("keyframe written: the viewer's reference chain is whole again"), 1u);
    EXPECT_TRUE(p.frame(false));
}

TEST(KeyframeHold, FramesBeforeTheConnectionAskAtConnectionUp) {
    Path p;
    frame_before_connect(p.hold, p.now());
    frame_before_connect(p.hold, p.now());
    EXPECT_EQ(p.hold.before_connect_frames, 2u);
    EXPECT_EQ(p.hold.chain.why, ChainBreak::BeforeConnect);
    // One request covers both early frames, and its time starts the 500 ms interval.
    ask_at_connection_up(p.hold, p.links(), p.now());
    EXPECT_EQ(p.hold.chain.asks, 1u);
    EXPECT_EQ(p.requests(), 1u);
    p.clock.advance(100ms);
    EXPECT_FALSE(p.frame(false));  // held, not asked again within 500 ms
    EXPECT_EQ(p.requests(), 0u);

    Path whole;
    ask_at_connection_up(whole.hold, whole.links(), whole.now());
    EXPECT_EQ(whole.requests(), 0u);
}

TEST(KeyframeHold, ARefusedRequestWarnsOnceUntilOneGoesThrough) {
    log::ScopedCapture logs;
    Path p;
    // Fills the queue with unrelated events, so the hold's requests are refused.
    for (std::size_t i = 0; i < kPeerEventCapacity; ++i) ASSERT_TRUE(p.ch.first.try_send(PeerEvent{event::IceLost{}}));
    frame_not_sent(p.hold, ChainBreak::Breaker, p.now());
    constexpr std::string_view kRefused =
        "keyframe request refused by the event queue; retried in 500 ms while delta frames are held";
    // The frames are 500 ms apart, so each is due to ask. Refused asks still count in `asks`, but
    // only the first refusal warns.
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(p.frame(false));
        p.clock.advance(500ms);
    }
    EXPECT_EQ(p.hold.chain.asks, 3u);
    ASSERT_EQ(logs->count(kRefused), 1u);
    EXPECT_EQ(logs->find(log::Level::Warn, kRefused)[0].field_text("error"), "the event queue is full");
    (void)p.ch.second.try_recv();
    // The loop left the clock 500 ms past the third ask, so this frame may ask, and it takes the
    // slot just freed.
    EXPECT_FALSE(p.frame(false));  // goes through
    EXPECT_FALSE(p.hold.refused_warned);
    // No time has passed since the accepted request, so this frame is held without asking. The
    // queue is full again for the next one.
    EXPECT_FALSE(p.frame(false));
    p.clock.advance(500ms);
    EXPECT_FALSE(p.frame(false));  // refused again: warned again
    EXPECT_EQ(logs->count(kRefused), 2u);
}

// Two limits keep the guard from flapping: discarding starts above 1000 ms and ends at 150 ms, so
// 151 ms still discards.
TEST(KeyframeHold, TheSendQueueGuardDiscardsAbove1000MsAndResumesAt150Ms) {
    log::ScopedCapture logs;
    Path p;
    struct Step {
        std::uint32_t age_ms;
        bool keyframe;
        bool written;
        bool discarding_after;
    } steps[] = {
        {1000, false, true, false},  // at the limit: still sent
        {1001, true, false, true},   // past it: discarding, keyframes too
        {151, false, false, true},
        {150, false, false, false},  // drained; this delta frame is held and asks
        {0, true, true, false},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.age_ms);
        EXPECT_EQ(p.frame(s.keyframe, s.age_ms), s.written);
        EXPECT_EQ(p.hold.discarding, s.discarding_after);
        p.clock.advance(10ms);
    }
    EXPECT_EQ(p.withheld.load(), 3u);  // two discarded, one held
    // Only the delta frame held at 150 ms asks; the two discarded ones stopped at the guard.
    EXPECT_EQ(p.requests(), 1u);
    EXPECT_EQ(logs->count("send queue past its hard limit: discarding until it drains"), 1u);
    auto drained = logs->containing("send queue drained; resuming");
    ASSERT_EQ(drained.size(), 1u);
    EXPECT_EQ(drained[0].field_text("discarded"), "2");
}

TEST(KeyframeHold, GaugeRouteWarningsAndTheViewersOwnRequests) {
    log::ScopedCapture logs;
    Path p;
    Instant t = p.now();
    struct Row {
        // The first time in a snapshot is when it was taken: at 200 ms old it is used, at 201 ms
        // it is stale and gives 0. The second is what the age is measured from, so t - 700ms gives
        // 700. When it is absent or 5 ms in the future the result is 0, with no unsigned
        // wrap-around.
        std::optional<QueueSnapshot> snapshot;
        std::uint32_t age;
    } rows[] = {
        {std::nullopt, 0},
        {QueueSnapshot{t - 200ms, t - 700ms}, 700},
        {QueueSnapshot{t - 201ms, t - 700ms}, 0},
        {QueueSnapshot{t, std::nullopt}, 0},
        {QueueSnapshot{t, t + 5ms}, 0},
    };
    for (const Row& row : rows) EXPECT_EQ(send_queue_age_ms(row.snapshot, t), row.age);

    // The clock stands still for all 200 calls, so the number of frames, not time, spaces the
    // three warnings.
    for (int i = 0; i < 200; ++i) no_h264_route(p.hold, "no video m-line was negotiated", p.now());
    auto warns = logs->containing("encoded frames are not being sent");
    ASSERT_EQ(warns.size(), 3u);
    EXPECT_EQ(warns[1].field_text("frames"), "100");
    EXPECT_EQ(p.hold.chain.why, ChainBreak::NoVideo);

    // Requests come at 0, 300 and 1000 ms. The one at 300 ms adds no line; the one at 1000 ms
    // does, with its own kind.
    note_viewer_keyframe_request(p.hold, "Pli", p.now());
    p.clock.advance(300ms);
    note_viewer_keyframe_request(p.hold, "Pli", p.now());
    p.clock.advance(700ms);
    note_viewer_keyframe_request(p.hold, "Fir", p.now());
    auto lines = logs->containing("viewer asked for a keyframe");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].field_text("since_last_line"), "1");
    EXPECT_EQ(lines[1].field_text("kind"), "Fir");
}

}  // namespace
}  // namespace halvern::transport::webrtc

namespace halvern::transport::webrtc {
namespace {

// Takes the events out in the order they were sent. Only keyframe requests may be queued, as
// std::get throws on others.
std::vector<KeyframeBy> asks_taken(base::rt::Receiver<PeerEvent>& rx) {
    std::vector<KeyframeBy> out;
    while (auto e = rx.try_recv()) out.push_back(std::get<event::KeyframeRequest>(*e).by);
    return out;
}

// The viewer's datagrams: a keyframe is asked once for each silence of 2 s
// or more that a datagram ends while media flows, and never otherwise.
TEST(KeyframeHold, TheViewerHeardAgainAfterASilenceAsksForAKeyframeOnce) {
    log::ScopedCapture logs;
    struct Case {
        std::string_view what;
        std::vector<std::pair<base::Duration, bool>> heard;  // gap before each datagram, media up
        std::size_t asks;
    };
    // 1999 ms is one short of a silence and 2000 ms is one. The 5 s gap without media does not
    // count, not even when media is up at the next datagram 10 ms later. The first datagram has no
    // earlier one to measure a gap from, so its 10 s mean nothing.
    const Case cases[] = {
        {"a steady viewer", {{0ms, true}, {100ms, true}, {1999ms, true}, {1500ms, true}}, 0},
        {"a silence of exactly 2 s", {{0ms, true}, {2000ms, true}, {20ms, true}}, 1},
        {"a 3 s blackout, then two", {{0ms, true}, {3s, true}, {10ms, true}, {3s, true}}, 2},
        {"no media yet", {{0ms, false}, {5s, false}, {10ms, true}}, 0},
        {"the first datagram ever", {{10s, true}}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Path p;
        for (const auto& [gap, media_up] : c.heard) {
            p.clock.advance(gap);
            viewer_heard(p.hold, p.links(), media_up, p.now());
        }
        const auto asks = asks_taken(p.ch.second);
        EXPECT_EQ(asks.size(), c.asks);
        for (auto by : asks) EXPECT_EQ(by, KeyframeBy::ViewerHeardAgain);
        EXPECT_EQ(p.hold.silences, c.asks);
    }
    const auto lines = logs->find("halvern_transport::webrtc",
                                  "the viewer is heard again after a silence: asking the encoder for a keyframe, since "
                                  "the media sent meanwhile may not have reached it");
    // One line from the 2 s case and two from the blackout case; index 1 is the first blackout,
    // hence 3000.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(log::field_text(*lines[1].field("silent_ms")), "3000");

    // A full event queue: warned, and the next silence asks again.
    Path p;
    viewer_heard(p.hold, p.links(), true, p.now());
    // Sends until the queue refuses, so it is full whatever its capacity.
    while (p.ch.first.try_send(PeerEvent{event::IceLost{}})) {
    }
    p.clock.advance(3s);
    // False reports that the request did not get into the queue; true, below, that it did.
    EXPECT_FALSE(viewer_heard(p.hold, p.links(), true, p.now()));
    EXPECT_EQ(logs->containing("the viewer is heard again after a silence, but the event queue refused").size(), 1u);
    while (p.ch.second.try_recv()) {
    }
    p.clock.advance(3s);
    EXPECT_TRUE(viewer_heard(p.hold, p.links(), true, p.now()));
}

}  // namespace
}  // namespace halvern::transport::webrtc
