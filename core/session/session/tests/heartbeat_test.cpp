/*
 * Checks the heartbeat's texts, log lines and failure events against chosen instants. A fixture
 * owns the shared cells the heartbeat reads and the receiving ends of the two channels it writes
 * to. A test changes a cell, calls beat with a time counted from the fixture's origin, then drains
 * the channels to see what came out. The last test runs the real task on a manual clock instead,
 * so the fixture's origin has to be moved to that clock first.
 */
#include "core/session/session/heartbeat.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log/capture_sink.hpp"
#include "base/runtime/manual_runtime.hpp"

namespace halvern::core::session {
namespace {

using namespace std::chrono_literals;
using transport::webrtc::PeerControl;

struct Session {
    base::Instant t0 = std::chrono::steady_clock::now();
    std::shared_ptr<encode::PipelineGauges> cell = std::make_shared<encode::PipelineGauges>();
    capture::ControlsHandle rung = std::make_shared<capture::PipelineControls>();
    std::shared_ptr<capture::GameStatus> game = std::make_shared<capture::GameStatus>();
    std::shared_ptr<std::atomic<bool>> ending = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> hold_flag = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<bg_hold::BackgroundHold> hold = std::make_shared<bg_hold::BackgroundHold>("s1", hold_flag);
    // Read through a lambda that captures the fixture, so a test can change it between beats. The
    // fixture must therefore stay in place for as long as a heartbeat built from it is used.
    input_reach::ReachState reach;
    std::pair<base::rt::Sender<PeerControl>, base::rt::Receiver<PeerControl>> peer =
        base::rt::channel<PeerControl>(transport::webrtc::kPeerControlCapacity);
    std::pair<base::rt::Sender<agent::SessionEvent>, base::rt::Receiver<agent::SessionEvent>> events =
        base::rt::channel<agent::SessionEvent>(64);

    // The initialiser here replaces the member's default one, so a test can make the peer's queue
    // small enough to fill.
    explicit Session(std::size_t peer_capacity = transport::webrtc::kPeerControlCapacity)
        : peer(base::rt::channel<PeerControl>(peer_capacity)) {
        // Stamps in the cell count from this origin. It has to equal t0, or the ages the tests
        // expect, such as 500 ms since a capture, would not come out.
        cell->origin = t0;
        rung->rung_height_bound = 720;
        rung->rung_frame_rate = 30;
    }
    // The network stall flag and the reach marks are made anew on each call and are not kept in
    // the fixture. A test that wants to set the stall flag must do so through the returned setup.
    HeartbeatSetup setup() {
        return HeartbeatSetup{.session = "s1",
                              .cell = cell,
                              .rung = rung,
                              .net_stall = std::make_shared<std::atomic<bool>>(false),
                              .game_status = game,
                              .helper_launching = nullptr,
                              .hold = hold,
                              .secure_desktop = nullptr,
                              .update_reach = [this](const std::string&) { return reach; },
                              .reach_marks = std::make_shared<ReachMarks>(),
                              .peer = peer.first,
                              .events = events.first,
                              .ending = ending};
    }
    // The beats the peer got, as their texts.
    std::vector<std::string> beats() {
        // Draining empties the queue, so each call returns just the beats sent since the one
        // before. A message of another kind would make std::get throw and fail the test.
        std::vector<std::string> out;
        while (auto m = peer.second.try_recv()) out.push_back(std::get<transport::webrtc::control::CursorMessage>(*m).message);
        return out;
    }
    std::vector<std::string_view> failures() {
        std::vector<std::string_view> out;
        while (auto e = events.second.try_recv()) out.push_back(std::get<agent::SessionEvent::PipelineFailure>(e->v).reason);
        return out;
    }
    // Puts the cell in the state of a call that began at the given offset and has not returned.
    // Storing 0 as the start is how a test later marks it returned.
    void enter_call(encode::WatchedCall kind, base::Duration at) {
        cell->watched_call.store(static_cast<std::uint8_t>(kind));
        cell->watched_call_start_ms.store(cell->stamp(t0 + at));
    }
};

bool has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

TEST(Heartbeat, FirstBeatIsAChangeWithNothingCapturedYet) {
    log::ScopedCapture logs;
    Session s;
    Heartbeat hb(s.setup());
    EXPECT_EQ(hb.beat(s.t0), Heartbeat::After::wait);
    auto beats = s.beats();
    ASSERT_EQ(beats.size(), 1u);
    // Nothing was captured, so the age is null and the picture counts as still. The height and
    // rate are the 720 and 30 the fixture put in the rung.
    for (std::string_view part : {R"("seq":0)", R"("state":"ok")", R"("since_capture_ms":null)", R"("still":true)",
                                  R"("h":720)", R"("fps":30)", R"("rel_exact":true)", R"("vis_ok":true)"}) {
        EXPECT_TRUE(has(beats[0], part)) << part << " in " << beats[0];
    }
    EXPECT_EQ(logs->count("heartbeat changed"), 1u);
    // A recent frame makes the picture not still; the second beat is a change.
    s.cell->last_frame_ms.store(s.cell->stamp(s.t0 + 1500ms));
    (void)hb.beat(s.t0 + 2s);
    // The frame was stamped at 1500 ms and the beat came at 2000 ms, hence the age of 500.
    beats = s.beats();
    ASSERT_EQ(beats.size(), 1u);
    EXPECT_TRUE(has(beats[0], R"("seq":1)"));
    EXPECT_TRUE(has(beats[0], R"("since_capture_ms":500)"));
    EXPECT_TRUE(has(beats[0], R"("still":false)"));
    EXPECT_EQ(logs->count("heartbeat changed"), 2u);
    // Unchanged: only the trace line.
    (void)hb.beat(s.t0 + 2100ms);
    EXPECT_EQ(logs->count("heartbeat changed"), 2u);
    // The two changed beats were logged under the other message, which leaves the third as the one
    // plain trace line.
    EXPECT_EQ(logs->find(log::Level::Trace, "heartbeat").size(), 1u);
}

TEST(Heartbeat, StuckCallIsReportedStalledOnceAndItsReturnOnce) {
    log::ScopedCapture logs;
    Session s;
    Heartbeat hb(s.setup());
    s.enter_call(encode::WatchedCall::encode, 0s);
    (void)hb.beat(s.t0 + 4999ms);
    // One millisecond under the 5 s limit is still ok; the next beat, at exactly 5000 ms, is
    // already stalled.
    EXPECT_TRUE(has(s.beats().at(0), R"("state":"ok")"));
    (void)hb.beat(s.t0 + 5s);
    (void)hb.beat(s.t0 + 6s);
    auto beats = s.beats();
    ASSERT_EQ(beats.size(), 2u);
    for (const auto& b : beats) {
        EXPECT_TRUE(has(b, R"("state":"stalled")")) << b;
        EXPECT_TRUE(has(b, R"("cause":"encoder_stalled")")) << b;
        // No frame was ever captured here, which alone would read as still, but a stalled pipeline
        // must not be shown as a still picture.
        EXPECT_TRUE(has(b, R"("still":false)")) << b;
    }
    auto warned = logs->find(log::Level::Warn,
                             "the encode thread is stuck in a call that has not returned; the pipeline is reported stalled");
    // Two stalled beats give one warning. Its duration is the call's age at the beat that first
    // found it stuck, 5000 ms, not at the later one.
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field_text("call"), "encode");
    EXPECT_EQ(warned[0].field_text("for_ms"), "5000");
    // A start of 0 means that no call is being watched, so the next beat sees the stuck call as
    // returned.
    s.cell->watched_call_start_ms.store(0);
    (void)hb.beat(s.t0 + 7s);
    (void)hb.beat(s.t0 + 8s);
    EXPECT_EQ(logs->count("the encode thread's stuck call returned"), 1u);
    // A stall of 6 s is reported to the viewer but is still far from ending the session.
    EXPECT_TRUE(s.failures().empty());
}

// Runs the two steps of a fatal stall for each kind of call. The beat at 15 s merely notes that
// the limit is passed. A beat 900 ms later is too early to confirm it, and the one a full second
// after the first sends the failure. A capture call gives a reason of its own, while both encoder
// calls share one.
TEST(Heartbeat, FatalStallEndsTheSessionOnceAfterItsConfirmation) {
    struct Case {
        encode::WatchedCall kind;
        std::string_view call;
        std::string_view reason;
    };
    for (const Case& c : {Case{encode::WatchedCall::capture, "capture restart", "capture_lost"},
                          Case{encode::WatchedCall::encode, "encode", "encoder_error"},
                          Case{encode::WatchedCall::encoder_creation, "encoder restart", "encoder_error"}}) {
        log::ScopedCapture logs;
        Session s;
        Heartbeat hb(s.setup());
        s.enter_call(c.kind, 0s);
        (void)hb.beat(s.t0 + 15s);
        auto confirming = logs->find(log::Level::Debug, "stuck call past the fatal limit; confirming on the next heartbeat");
        ASSERT_EQ(confirming.size(), 1u) << c.call;
        EXPECT_EQ(confirming[0].field_text("call"), c.call);
        (void)hb.beat(s.t0 + 15900ms);
        EXPECT_TRUE(s.failures().empty()) << c.call;
        (void)hb.beat(s.t0 + 16s);
        EXPECT_EQ(s.failures(), std::vector<std::string_view>{c.reason}) << c.call;
        auto ended = logs->find(log::Level::Error,
                                "the encode thread has been stuck for too long and nothing can interrupt it; ending the session");
        ASSERT_EQ(ended.size(), 1u);
        EXPECT_EQ(ended[0].field_text("reason"), c.reason);
        // Sent once; the beats go on.
        (void)hb.beat(s.t0 + 20s);
        EXPECT_TRUE(s.failures().empty());
        // Nothing was drained before this, so the count covers the beats at 15, 15.9, 16 and 20 s.
        // The failure did not stop the beats.
        EXPECT_EQ(s.beats().size(), 4u);
    }
}

// The second call has the same kind and differs in its start stamp alone, so the confirmation has
// to be tied to that stamp. At 16 s the new call is 15.9 s old, past the limit but seen for the
// first time, so it is noted again. It is confirmed at 17 s.
TEST(Heartbeat, AnotherStuckCallRestartsTheConfirmation) {
    log::ScopedCapture logs;
    Session s;
    Heartbeat hb(s.setup());
    s.enter_call(encode::WatchedCall::encode, 0s);
    (void)hb.beat(s.t0 + 15s);
    s.enter_call(encode::WatchedCall::encode, 100ms);
    (void)hb.beat(s.t0 + 16s);
    EXPECT_TRUE(s.failures().empty());
    EXPECT_EQ(logs->count("stuck call past the fatal limit; confirming on the next heartbeat"), 2u);
    (void)hb.beat(s.t0 + 17s);
    EXPECT_EQ(s.failures(), std::vector<std::string_view>{"encoder_error"});
}

TEST(Heartbeat, ReportsTheGameHoldDriverAndSecureDesktop) {
    log::ScopedCapture logs;
    Session s;
    auto desktop = std::make_shared<secure_desktop::PublishedKind>();
    auto setup = s.setup();
    setup.secure_desktop = desktop;
    *setup.net_stall = true;
    // Keeps a share of the flag, since the setup is about to be moved into the heartbeat and the
    // end of the test reads it again.
    auto net_stall = setup.net_stall;
    Heartbeat hb(std::move(setup));

    // Game-only: shown but not in front reads unfocused; no size, no w or h.
    s.game->set_session_game_mode(true);
    s.game->publish_window_state(capture::GameWindowState::shown);
    s.game->note_game_focus(false);
    s.reach.driver = input_reach::Driver::missing;
    s.reach.blocked = true;
    desktop->publish(secure_desktop::SecureDesktopKind::Uac);
    (void)hb.beat(s.t0);
    std::string b = s.beats().at(0);
    EXPECT_TRUE(has(b, R"("game":{"state":"unfocused"})")) << b;
    EXPECT_TRUE(has(b, R"("net_stall":true)")) << b;
    EXPECT_TRUE(has(b, R"("no_driver":true)")) << b;
    EXPECT_TRUE(has(b, R"("input_blocked":true)")) << b;
    EXPECT_TRUE(has(b, R"("secure_desktop":"uac")")) << b;

    // The background hold hides the network stall.
    s.hold->apply_page_visibility(true, std::nullopt, s.t0);
    s.hold->begin_hold(s.t0 + 1s);
    ASSERT_TRUE(s.hold->held());
    (void)hb.beat(s.t0 + 2s);
    b = s.beats().at(0);
    EXPECT_TRUE(has(b, R"("bg_hold":true)")) << b;
    EXPECT_FALSE(has(b, R"("net_stall":true)")) << b;
    // The hold changes what the beat says and leaves the shared flag as it was.
    EXPECT_TRUE(net_stall->load());
}

// With room for one message, the first beat fills the queue and the second is dropped, yet the
// heartbeat asks to go on. The sent figure counts attempts: it is 2 with one beat delivered, and 3
// after the beat that found the receiver destroyed.
TEST(Heartbeat, FullQueueLosesOneBeatAndAGonePeerStopsTheTask) {
    log::ScopedCapture logs;
    Session s(1);
    Heartbeat hb(s.setup());
    EXPECT_EQ(hb.beat(s.t0), Heartbeat::After::wait);
    EXPECT_EQ(hb.beat(s.t0 + 1s), Heartbeat::After::wait);
    EXPECT_EQ(logs->count("heartbeat dropped: the peer's control queue is full"), 1u);
    EXPECT_EQ(hb.sent(), 2u);
    EXPECT_EQ(s.beats().size(), 1u);
    { auto gone = std::move(s.peer.second); }
    EXPECT_EQ(hb.beat(s.t0 + 2s), Heartbeat::After::stop);
    EXPECT_EQ(logs->find(log::Level::Debug, "heartbeat stopped: the peer is gone").at(0).field_text("sent"), "3");
}

TEST(Heartbeat, TaskBeatsAtOnceOnChangesAndEndsAfterEnding) {
    log::ScopedCapture logs;
    base::rt::ManualRuntime sim;
    Session s;
    // Beats in this test are timed by the manual clock, so both the start and the cell's origin
    // must come from it and not from the steady clock.
    s.t0 = sim.timers().now();
    s.cell->origin = s.t0;
    auto task = sim.spawn("heartbeat", run_heartbeat(s.setup(), sim.timers()));
    sim.run_until_idle();
    // The first beat comes without any time passing.
    EXPECT_EQ(s.beats().size(), 1u);
    // A change of the game status wakes a beat before the next second.
    s.game->set_session_game_mode(true);
    sim.run_until_idle();
    EXPECT_EQ(s.beats().size(), 1u);
    sim.advance(3s);
    EXPECT_EQ(s.beats().size(), 3u);
    // The flag alone wakes nothing here. The task sees it once the clock moves on, and it ends
    // without sending another beat.
    s.ending->store(true);
    sim.advance(1s);
    EXPECT_TRUE(task.try_join());
    EXPECT_EQ(logs->count("heartbeat stopped: the session is ending"), 1u);
    EXPECT_TRUE(s.beats().empty());
}

}  // namespace
}  // namespace halvern::core::session
