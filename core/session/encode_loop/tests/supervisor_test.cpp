#include "core/session/encode_loop/supervisor.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/log/capture_sink.hpp"
#include "core/session/encode_loop/tests/fixtures.hpp"

namespace halvern::core::pipeline {
namespace {

using namespace std::chrono_literals;
using testing::Rig;
using testing::ScriptedQueue;

PipelineState published(const Rig& rig) { return static_cast<PipelineState>(rig.gauges->state.load()); }
std::uint8_t published_cause(const Rig& rig) { return rig.gauges->cause.load(); }
std::uint8_t cause_byte(PipelineCause c) { return static_cast<std::uint8_t>(c) + 1; }

TEST(PipelineSupervisor, CaptureFailuresBackOffThenGiveUp) {
    log::ScopedCapture logs;
    Rig rig;
    auto sup = rig.supervisor();
    ScriptedQueue queue(rig.clock);
    // Every restart is refused at its start, so each is one more failure.
    for (int i = 0; i < 10; ++i) rig.capture->start_results.push_back(base::fail("device lost"));
    rig.capture->statuses.push_back(base::fail("not running"));
    const std::int64_t pauses_ms[] = {0, 1000, 2000, 4000, 8000};
    std::vector<std::int64_t> seen;
    rig.clock.advance(300ms);
    sup->turn_steps(rig.clock.now(), queue);  // the poll sees the failure; the restart at once fails too
    for (int guard = 0; guard < 100 && !sup->verdict(); ++guard) {
        rig.clock.advance(500ms);
        sup->turn_steps(rig.clock.now(), queue);
    }
    for (const auto& rec : logs->records()) {
        if (rec.message.starts_with("capture failed: ")) seen.push_back(std::stoll(rec.field_text("retry_in_ms")));
    }
    EXPECT_EQ(seen, std::vector<std::int64_t>(std::begin(pauses_ms), std::end(pauses_ms)));
    EXPECT_EQ(sup->verdict(), PipelineCause::capture_lost);
    EXPECT_EQ(published(rig), PipelineState::failed);
    EXPECT_EQ(logs->containing("capture could not be brought back (").size(), 1u);
    EXPECT_EQ(logs->count("capture restart attempt failed"), 5u);
    // The old capturer stays in the cell and is stopped again at each of the
    // five attempts.
    EXPECT_EQ(rig.capture->stops, 5u);
}

TEST(PipelineSupervisor, SuccessfulRestartWantsAKeyframeAndDiscardsStaleFrames) {
    log::ScopedCapture logs;
    Rig rig;
    auto sup = rig.supervisor();
    ScriptedQueue queue(rig.clock);
    for (int i = 0; i < 3; ++i) queue.waiting.push_back(testing::frame_of(64, 64));
    sup->capture_failed(rig.clock.now(), PipelineCause::capture_lost, "gone");
    EXPECT_EQ(published(rig), PipelineState::restarting);
    EXPECT_EQ(published_cause(rig), cause_byte(PipelineCause::capture_lost));
    sup->turn_steps(rig.clock.now(), queue);
    EXPECT_TRUE(rig.keyframe_wanted->load());
    EXPECT_EQ(rig.gauges->restarts.load(), 1u);
    EXPECT_EQ(rig.gauges->restart_generation.load(), 1u);
    EXPECT_EQ(sup->capture_state(), CaptureState::settling);
    EXPECT_EQ(published(rig), PipelineState::restarting) << "a restart alone does not make the state ok";
    auto restarted = logs->find(log::Level::Info, "capture restarted; the next frame will be a keyframe");
    ASSERT_EQ(restarted.size(), 1u);
    EXPECT_EQ(restarted[0].field_text("stale_frames_discarded"), "3");
    // The first frame brings it back to running and ok.
    EXPECT_TRUE(sup->admit_frame(rig.clock.now()));
    EXPECT_EQ(sup->capture_state(), CaptureState::running);
    EXPECT_EQ(published(rig), PipelineState::ok);
    EXPECT_EQ(sup->capture_failures(), 0u);
}

TEST(PipelineSupervisor, QuietCaptureAfterRestartIsTakenAsRunningAfterTwoSeconds) {
    Rig rig;
    auto sup = rig.supervisor();
    ScriptedQueue queue(rig.clock);
    sup->capture_failed(rig.clock.now(), PipelineCause::capture_lost, "gone");
    sup->turn_steps(rig.clock.now(), queue);
    rig.clock.advance(1900ms);
    sup->turn_steps(rig.clock.now(), queue);
    EXPECT_EQ(sup->capture_state(), CaptureState::settling);
    rig.clock.advance(100ms);
    sup->turn_steps(rig.clock.now(), queue);
    EXPECT_EQ(sup->capture_state(), CaptureState::running);
    EXPECT_EQ(published(rig), PipelineState::ok);
}

TEST(PipelineSupervisor, EncoderReplacementsAtOnceThenAfterOneAndTwoSeconds) {
    log::ScopedCapture logs;
    Rig rig;
    auto sup = rig.supervisor();
    const auto t0 = rig.clock.now();
    EXPECT_FALSE(sup->judge_encode_error(t0, false, "bad"));
    EXPECT_FALSE(sup->judge_encode_error(t0, false, "bad"));
    sup->note_encoded_frame(t0);
    EXPECT_FALSE(sup->judge_encode_error(t0, false, "bad")) << "a good frame clears the run";
    EXPECT_FALSE(sup->judge_encode_error(t0, false, "bad"));
    EXPECT_TRUE(sup->judge_encode_error(t0, false, "bad"));
    EXPECT_EQ(published(rig), PipelineState::restarting);
    EXPECT_EQ(published_cause(rig), cause_byte(PipelineCause::encoder_error));
    auto e = sup->replace_encoder(t0);
    ASSERT_TRUE(e);
    EXPECT_EQ(published(rig), PipelineState::ok);
    EXPECT_TRUE(sup->judge_encode_error(t0, true, "boom"));
    EXPECT_FALSE(sup->replace_encoder(t0 + 999ms));
    rig.encoder_make_fails = {true};
    EXPECT_FALSE(sup->replace_encoder(t0 + 1000ms)) << "a failed creation is one more failure";
    EXPECT_EQ(sup->encoder_failures(), 3u);
    EXPECT_TRUE(sup->replace_encoder(t0 + 3000ms));
    EXPECT_TRUE(sup->judge_encode_error(t0 + 3s, true, "boom"));
    EXPECT_EQ(sup->verdict(), PipelineCause::encoder_error);
    EXPECT_EQ(published(rig), PipelineState::failed);
    EXPECT_EQ(logs->containing("could not create one: out of encoders").size(), 1u);
    EXPECT_EQ(rig.gauges->restarts.load(), 2u);
}

TEST(PipelineSupervisor, CaptureTargetChanges) {
    config::GameBinding g{"C:\\Games\\x.exe", "XWnd", "X"};
    struct Case {
        CaptureMode from, to;
        bool changed;
    };
    auto renamed = g;
    renamed.display_name = "X2";
    using game_access::Desktop;
    using game_access::GameWindow;
    using game_access::GameWindowUnbound;
    const Case cases[] = {
        {Desktop{}, GameWindowUnbound{}, true},
        {GameWindow{g}, GameWindow{g}, false},
        {GameWindow{g}, GameWindow{renamed}, true},
        {GameWindow{g}, GameWindowUnbound{}, true},
    };
    for (const Case& c : cases) {
        Rig rig;
        rig.cell->change_mode(c.from);
        CaptureTarget target = rig.target();
        rig.cell->change_mode(c.to);
        auto previous = take_changed_capture_target(target);
        EXPECT_EQ(previous.has_value(), c.changed);
        EXPECT_EQ(target.mode, c.to);
        EXPECT_FALSE(take_changed_capture_target(target)) << "taken once";
    }
}

TEST(PipelineSupervisor, FramesOfAnOldTargetAreRefusedAndTheCaptureReplaced) {
    log::ScopedCapture logs;
    Rig rig;
    auto sup = rig.supervisor();
    ScriptedQueue queue(rig.clock);
    rig.cell->change_mode(game_access::GameWindowUnbound{});
    EXPECT_FALSE(sup->admit_frame(rig.clock.now()));
    EXPECT_FALSE(sup->admit_frame(rig.clock.now()));
    EXPECT_EQ(logs->find(log::Level::Debug,
                         "frame refused: the capture mode changed and this capture was made for the old one; it is "
                         "replaced at the supervisor's next look")
                  .size(),
              1u);
    EXPECT_EQ(logs->find(log::Level::Trace, "frame refused: the capture mode changed").size(), 1u);
    sup->turn_steps(rig.clock.now(), queue);
    auto changed = logs->find(log::Level::Info, "capture mode changed during the session; replacing the capture");
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].field_text("frames_refused"), "2");
    EXPECT_EQ(changed[0].field_text("to"), "the game window only, with no game bound (black frames only)");
    EXPECT_TRUE(sup->admit_frame(rig.clock.now()));
}

TEST(PipelineSupervisor, StallEvidenceRestartsWithAGrowingGap) {
    log::ScopedCapture logs;
    Rig rig;
    auto sup = rig.supervisor();
    ScriptedQueue queue(rig.clock);
    auto restarts = [&] { return rig.gauges->restarts.load(); };
    auto settle = [&] {  // a frame after each restart
        ASSERT_TRUE(sup->admit_frame(rig.clock.now()));
    };
    // Moves spread over 1 s, then 3 s with no frame: a stall.
    auto moves_without_frame = [&](base::Duration spread, base::Duration after) {
        rig.gauges->pointer_moves += 1;
        sup->turn_steps(rig.clock.now(), queue);
        rig.clock.advance(spread);
        rig.gauges->pointer_moves += 1;
        sup->turn_steps(rig.clock.now(), queue);
        rig.clock.advance(after);
        sup->turn_steps(rig.clock.now(), queue);
    };
    moves_without_frame(0ms, 5s);
    EXPECT_EQ(restarts(), 0u) << "one burst of moves does not span 0.5 s";
    settle();
    moves_without_frame(1s, 2s);
    EXPECT_EQ(restarts(), 1u);
    settle();
    moves_without_frame(1s, 2s);  // 3 s after the restart: too soon
    EXPECT_EQ(restarts(), 1u);
    EXPECT_EQ(logs->containing("capture looks stalled again, but it was restarted for that recently").size(), 1u);
    settle();
    rig.clock.advance(4s);
    moves_without_frame(1s, 2s);  // 10 s after: restarts, next gap 20 s
    EXPECT_EQ(restarts(), 2u);
    settle();
    rig.clock.advance(301s);
    moves_without_frame(1s, 2s);
    EXPECT_EQ(restarts(), 3u);
    EXPECT_EQ(logs->count("no stall restart for a long while; the gap between them is reset"), 1u);
    auto stalls = logs->find(log::Level::Warn,
                             "capture stalled: the pointer moved on the captured screen and no frame followed; "
                             "restarting capture");
    ASSERT_EQ(stalls.size(), 3u);
    EXPECT_EQ(stalls[0].field_text("next_gap_s"), "10");
    EXPECT_EQ(stalls[1].field_text("next_gap_s"), "20");
    EXPECT_EQ(stalls[2].field_text("next_gap_s"), "10");
}

TEST(PipelineSupervisor, NoStallEvidenceInGameModeOrOnASecureDesktop) {
    for (bool game : {true, false}) {
        Rig rig;
        if (game) rig.cell->change_mode(game_access::GameWindowUnbound{});
        base::rt::Watch<std::optional<SecureDesktopKind>> desktop{std::nullopt};
        auto sup = rig.supervisor();
        ScriptedQueue queue(rig.clock);
        if (!game) {
            // Rebuilt with a secure desktop in force.
            SupervisorSetup with;
            with.target = rig.target();
            with.capturer = rig.capturer;
            with.frames = rig.channel.first;
            with.controls = rig.controls;
            with.gauges = rig.gauges;
            with.keyframe_wanted = rig.keyframe_wanted;
            with.secure_desktop = desktop.subscribe();
            desktop.send(SecureDesktopKind::Lock);
            sup = std::make_unique<PipelineSupervisor>(std::move(with), rig.clock);
        }
        for (int i = 0; i < 10; ++i) {
            rig.gauges->pointer_moves += 1;
            sup->turn_steps(rig.clock.now(), queue);
            rig.clock.advance(500ms);
        }
        EXPECT_EQ(rig.gauges->restarts.load(), 0u) << (game ? "game" : "secure desktop");
    }
}

TEST(PipelineSupervisor, BackgroundHoldStopsOrHoldsInPlaceAndResumesWithAKeyframe) {
    for (bool in_place : {false, true}) {
        log::ScopedCapture logs;
        Rig rig;
        rig.capture->holds_in_place = in_place;
        auto sup = rig.supervisor();
        ScriptedQueue queue(rig.clock);
        rig.controls->background_hold->store(true);
        sup->turn_steps(rig.clock.now(), queue);
        EXPECT_EQ(sup->capture_state(), CaptureState::held);
        EXPECT_EQ(rig.capture->stops, in_place ? 0u : 1u);
        rig.clock.advance(5s);
        rig.controls->background_hold->store(false);
        sup->turn_steps(rig.clock.now(), queue);
        EXPECT_EQ(sup->capture_state(), CaptureState::resuming);
        EXPECT_TRUE(rig.keyframe_wanted->load());
        auto over = logs->find(log::Level::Debug, "background hold over: capture started again; the next frame is a keyframe");
        ASSERT_EQ(over.size(), 1u);
        EXPECT_EQ(over[0].field_text("how"), in_place ? "released" : "started");
        EXPECT_EQ(rig.capture->made, in_place ? 0u : 1u);
    }
}

TEST(PipelineSupervisor, FinishDoesNotWaitForACapturerHeldElsewhere) {
    log::ScopedCapture logs;
    Rig rig;
    auto sup = rig.supervisor();
    std::atomic<bool> holding{false}, release{false};
    std::thread capture_stop([&] {
        auto held = rig.capturer->lock();
        holding = true;
        while (!release) std::this_thread::yield();
    });
    while (!holding) std::this_thread::yield();
    sup->finish_supervisor();
    release = true;
    capture_stop.join();
    EXPECT_EQ(logs->count("pipeline supervisor finished; the capture is being stopped by the session's capture-stop "
                          "thread (it holds the capturer), not waited for here"),
              1u);
    EXPECT_EQ(rig.capture->stops, 0u);

    // A lock poisoned by a panic is used all the same.
    Rig poisoned;
    auto sup2 = poisoned.supervisor();
    EXPECT_THROW(
        {
            auto held = poisoned.capturer->lock();
            throw std::runtime_error("x");
        },
        std::runtime_error);
    sup2->finish_supervisor();
    EXPECT_EQ(poisoned.capture->stops, 1u);
    EXPECT_EQ(logs->count("pipeline supervisor finished; capture stopped (its lock was poisoned by a panic)"), 1u);
}

TEST(LineGate, OneLineAnIntervalWithTheCountHeldBack) {
    RateLimit gate(1s);
    base::Instant t{};
    EXPECT_TRUE(gate.admit(t).has_value());
    EXPECT_FALSE(gate.admit(t + 300ms).has_value());
    EXPECT_FALSE(gate.admit(t + 999ms).has_value());
    auto v = gate.admit(t + 1s);
    EXPECT_TRUE(v.has_value());
    EXPECT_EQ(v.value_or(0), 2u);
}

}  // namespace
}  // namespace halvern::core::pipeline
