/*
 * Drives the game capture loop step by step on a manual clock, with a fake window finder and a
 * fake capture starter, and checks which frames come out, when captures start and stop, and what
 * is logged. A test sets the finder's windows or the starter's failures, steps the loop, then
 * reads the frames from the receiving end of the gate's channel. Frames of a live capture are sent
 * by hand with deliver(), which reports whether the gate let them through. Holds are set on the
 * gate directly and take effect in the loop at its next step, so the order of hold, step and
 * deliver matters in these tests.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/log/capture_sink.hpp"
#include "core/session/game/tests/game_fakes.hpp"

namespace halvern::core::game {
namespace {

using namespace std::chrono_literals;
using testing::FakeFinder;
using testing::FakeStarter;
using testing::game_window;
using testing::kFoo;

// Holds everything a loop is built from. A loop made by loop() belongs to the test body, so it is
// destroyed before these members.
class GameLoop : public ::testing::Test {
protected:
    GameLoop() {
        controls_->rung_height_bound = 1080;
        auto [tx, rx] = capture::capture_channel();
        rx_.emplace(std::move(rx));
        gate_ = std::make_shared<FrameGate>(std::move(tx));
        status_->set_session_game_mode(true);
    }

    std::unique_ptr<GameCaptureLoop> loop(std::optional<config::GameBinding> game = kFoo) {
        return std::make_unique<GameCaptureLoop>(game, status_, gate_, controls_, finder_, starter_, clock_);
    }
    // Runs the loop's steps as its thread would, until `until`.
    void run_until(GameCaptureLoop& l, base::Duration span) {
        base::Instant end = clock_.now() + span;
        while (clock_.now() <= end) {
            base::Instant next = l.step(clock_.now());
            while (auto f = rx_->try_recv()) sent_.push_back(std::move(*f));
            if (next > end) break;
            // The floor of zero keeps the clock from moving backwards.
            clock_.advance(std::max<base::Duration>(next - clock_.now(), 0ms));
        }
        if (clock_.now() < end) clock_.advance(end - clock_.now());
    }
    // Returns the frames run_until() has collected, then those still in the channel from direct
    // step() or deliver() calls, oldest first. It empties both, so the next call shows only what
    // came afterwards.
    std::vector<capture::CapturedFrame> drain() {
        std::vector<capture::CapturedFrame> out = std::move(sent_);
        sent_.clear();
        while (auto f = rx_->try_recv()) out.push_back(std::move(*f));
        return out;
    }

    base::ManualClock clock_;
    FakeFinder finder_;
    FakeStarter starter_;
    std::shared_ptr<capture::GameStatus> status_ = std::make_shared<capture::GameStatus>();
    capture::ControlsHandle controls_ = std::make_shared<capture::PipelineControls>();
    std::shared_ptr<FrameGate> gate_;
    std::optional<capture::CaptureReceiver> rx_;
    std::vector<capture::CapturedFrame> sent_;  // taken as the encode thread would
};

TEST(BlackFrameSize, KeepsTheKnownSizeUnderTheBound) {
    struct Row {
        std::optional<capture::FrameSize> known;
        std::uint32_t bound;
        capture::FrameSize size;
    };
    // A known size is shrunk to the bound but not enlarged, and both sides end up even and at
    // least 2. The scaled widths fit rounding to the nearest whole number and then cutting to
    // even: 1280 * 2 / 720 = 3.56 gives 4, 1921 * 1080 / 1081 = 1919.2 gives 1918, and 1000 * 2 /
    // 3 = 666.7 gives 667 and then 666. With no known size, 1280x720 is the starting point.
    const Row rows[] = {
        {std::nullopt, 1080, {1280, 720}},
        {std::nullopt, 360, {640, 360}},
        {std::nullopt, 0, {4, 2}},
        {capture::FrameSize{1921, 1081}, 1080, {1918, 1080}},
        {capture::FrameSize{1919, 1079}, 1080, {1918, 1078}},
        {capture::FrameSize{0, 0}, 1080, {2, 2}},
        {capture::FrameSize{1000, 3}, 2, {666, 2}},
    };
    for (const Row& row : rows) {
        auto s = black_frame_size(row.known, row.bound);
        EXPECT_EQ(s, row.size) << (row.known ? row.known->width : 0) << " bound " << row.bound;
    }
}

TEST_F(GameLoop, WithNoGameBoundBlackFramesGoOutEveryHalfSecond) {
    auto l = loop(std::nullopt);
    run_until(*l, 1200ms);
    auto frames = drain();
    ASSERT_EQ(frames.size(), 3u);  // at 0, 500 and 1000 ms
    EXPECT_EQ(frames[0].width, 1280u);
    EXPECT_EQ(frames[0].height, 720u);
    EXPECT_EQ(frames[0].capture_ms, 0u);
    // Four bytes for each pixel, all of them zero.
    EXPECT_EQ(frames[0].data, std::vector<std::uint8_t>(1280u * 720 * 4, 0));
    EXPECT_EQ(l->state(), GameWindowState::absent);
    EXPECT_EQ(status_->get().state, GameWindowState::absent);
    // With nothing to look for, the window list is not read at all.
    EXPECT_EQ(finder_.passes, 0);
}

TEST_F(GameLoop, BlankBindingTextsMakeTheGameAbsent) {
    log::ScopedCapture logs;
    // A space and a tab count as empty, so a text made of whitespace cannot match a window by
    // accident.
    for (auto [game, reason] : {std::pair{config::GameBinding{" ", "FooWnd", ""}, "the bound exe path is empty"},
                                std::pair{config::GameBinding{"foo.exe", "\t", ""}, "the bound window class is empty"}}) {
        auto l = loop(game);
        (void)l->step(clock_.now());
        EXPECT_EQ(logs->count(fmt::format("game window state changed: {}", reason)), 1u);
    }
    EXPECT_EQ(finder_.passes, 0);
}

TEST_F(GameLoop, AShownWindowIsCapturedAndBlackFramesStopUntilItIsMinimized) {
    log::ScopedCapture logs;
    // Set before the first step, which finds the window and starts its capture in one go.
    finder_.windows = std::vector<WindowFacts>{game_window(0x42)};
    auto l = loop();
    (void)l->step(clock_.now());
    ASSERT_EQ(starter_.started.size(), 1u);
    auto live = starter_.started[0];
    EXPECT_EQ(live->request.hwnd, 0x42u);
    EXPECT_EQ(live->request.generation, 1u);
    EXPECT_EQ(status_->get().input_window, (capture::InputWindow{0x42, 40}));
    EXPECT_EQ(live->deliver(), capture::GateOutcome::delivered);
    // Two black frames would fall due within this second if the live capture did not suppress
    // them.
    run_until(*l, 1s);
    auto frames = drain();
    ASSERT_EQ(frames.size(), 1u);  // the capture's frame, no black one
    EXPECT_EQ(frames[0].width, 64u);

    auto minimized = game_window(0x42);
    minimized.minimized = true;
    finder_.windows = std::vector<WindowFacts>{minimized};
    // Longer than one poll of 250 ms, so the loop is sure to see the window minimized.
    run_until(*l, 300ms);
    EXPECT_TRUE(live->stopped);
    EXPECT_EQ(logs->count("game capture: window capture stopped: the game's window is minimized"), 1u);
    EXPECT_EQ(live->deliver(), capture::GateOutcome::refused);  // its generation is no longer live
    frames = drain();
    ASSERT_GE(frames.size(), 1u);
    EXPECT_EQ(frames[0].data.front(), 0);  // black
    EXPECT_EQ(status_->get().state, GameWindowState::minimized);
    // The input window is withdrawn together with the capture, so input has no minimized window as
    // its target.
    EXPECT_FALSE(status_->get().input_window);
}

TEST_F(GameLoop, ARelaunchIsBoundAndCapturedAtOnce) {
    log::ScopedCapture logs;
    finder_.windows = std::vector<WindowFacts>{game_window(0x42)};
    auto l = loop();
    (void)l->step(clock_.now());
    starter_.started[0]->deliver();
    clock_.advance(250ms);
    // The old window is gone and the new one is there in the same pass. That is a change of window
    // and not a failed start, so no retry pause comes between the two captures.
    finder_.windows = std::vector<WindowFacts>{game_window(0x77)};
    (void)l->step(clock_.now());
    ASSERT_EQ(starter_.started.size(), 2u);
    EXPECT_TRUE(starter_.started[0]->stopped);
    EXPECT_EQ(starter_.started[1]->request.hwnd, 0x77u);
    // Each start takes a new generation, which lets the gate refuse late frames from the capture
    // before it.
    EXPECT_EQ(starter_.started[1]->request.generation, 2u);
    EXPECT_EQ(logs->count("game capture: window capture stopped: the game's window changed: 0x42 → 0x77 (pid 40; a "
                          "relaunch?)"),
              1u);
}

TEST_F(GameLoop, FailedStartsWaitOutADoublingPauseThatARunResets) {
    finder_.windows = std::vector<WindowFacts>{game_window(0x42)};
    // Six failures for the first six tries; the seventh finds the queue empty and succeeds.
    for (int i = 0; i < 6; ++i) starter_.failures.push_back("CreateForWindow: the window is gone");
    auto l = loop();
    std::vector<std::int64_t> tries_at;
    base::Instant origin = clock_.now();
    int seen = 0;
    while (starter_.attempts < 7) {
        (void)l->step(clock_.now());
        // Notes the time only when the count of attempts has moved, as most steps fall within a
        // pause.
        if (starter_.attempts != seen) {
            seen = starter_.attempts;
            tries_at.push_back(base::to_ms(clock_.now() - origin));
        }
        clock_.advance(250ms);
    }
    // The gaps are 1, 2, 4 and 8 s, then 10 s twice: doubling 8 would give 16, but the pause is
    // capped at 10. Every gap is a multiple of the 250 ms step, so the times come out exact.
    EXPECT_EQ(tries_at, (std::vector<std::int64_t>{0, 1000, 3000, 7000, 15000, 25000, 35000}));
    // The successful start alone does not shorten the pause; the capture has to run for a while
    // first.
    EXPECT_EQ(l->retry_pause(), 10s);
    // The seventh start runs; with frames for 10 s the pause is back to 1 s.
    starter_.started.back()->deliver();
    run_until(*l, 10s);
    EXPECT_EQ(l->retry_pause(), 1s);
}

TEST_F(GameLoop, ACaptureWithoutAFrameFor3SecondsIsStartedAgain) {
    log::ScopedCapture logs;
    finder_.windows = std::vector<WindowFacts>{game_window(0x42)};
    auto l = loop();
    // Nothing is delivered, so the time without a frame counts from the start. At 2750 ms the
    // limit is not yet reached; the next 250 ms bring it to exactly 3 s.
    run_until(*l, 2750ms);
    EXPECT_EQ(starter_.attempts, 1);
    run_until(*l, 250ms);
    EXPECT_EQ(logs->count("game capture: window capture stopped: no frame since it started"), 1u);
    EXPECT_TRUE(starter_.started[0]->stopped);
    // The restart goes through the same pause as a failed start: stopped at 3 s, tried again at 4
    // s.
    run_until(*l, 1s);
    EXPECT_EQ(starter_.attempts, 2);  // after the 1 s pause
}

TEST_F(GameLoop, ACaptureThatEndsByItselfGivesWayToBlackFrames) {
    log::ScopedCapture logs;
    finder_.windows = std::vector<WindowFacts>{game_window(0x42)};
    auto l = loop();
    (void)l->step(clock_.now());
    starter_.started[0]->deliver();
    // Removes the delivered frame, so that the count at the end covers black frames only.
    drain();
    starter_.started[0]->finished = true;
    starter_.started[0]->end_reason = "the window's capture item closed, or its frame consumer is gone";
    clock_.advance(250ms);
    (void)l->step(clock_.now());
    EXPECT_EQ(logs->count("game capture: the window capture ended by itself (the window's capture item closed, or its "
                          "frame consumer is gone); black frames until it is back"),
              1u);
    auto frames = drain();
    // The black frame goes out in the very step that notices the end, without waiting for a
    // half-second beat.
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].capture_ms, 0u);
}

TEST_F(GameLoop, AStillWindowAfterAHoldGetsItsRetainedFrameOnce) {
    log::ScopedCapture logs;
    finder_.windows = std::vector<WindowFacts>{game_window(0x42)};
    status_->publish_window_state(GameWindowState::shown);
    auto l = loop();
    (void)l->step(clock_.now());
    auto live = starter_.started[0];
    live->deliver();
    drain();
    ASSERT_TRUE(gate_->set_hold(true, clock_.now()));
    (void)l->step(clock_.now());
    EXPECT_EQ(live->deliver(), capture::GateOutcome::refused);  // held
    run_until(*l, 2s);
    EXPECT_TRUE(drain().empty());  // not even black frames during the hold
    ASSERT_TRUE(gate_->set_hold(false, clock_.now()));
    capture::RetainedFrame retained;
    // 16 bytes are 2 x 2 pixels of 4 bytes. The time 77 and the value 9 tell this frame from a
    // black one.
    retained.frame = capture::CapturedFrame{std::vector<std::uint8_t>(16, 9), 77, 2, 2};
    retained.on_screen = {0, 0, 100, 100};
    retained.window = 0x42;
    retained.width = 100;
    retained.height = 100;
    live->retained.push_back(retained);
    run_until(*l, 250ms);
    EXPECT_TRUE(drain().empty());  // a fresh frame may still come
    // The retained frame goes out between 250 and 350 ms after the release, which leaves a window
    // that is still drawing time to send a newer one.
    run_until(*l, 100ms);
    auto frames = drain();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].capture_ms, 77u);
    EXPECT_EQ(live->retained_reads, 1);
    EXPECT_FALSE(live->stopped);  // the capture is kept
    run_until(*l, 1s);
    // One read for each release: the window stays still for another second and its old frame is
    // not sent again.
    EXPECT_EQ(live->retained_reads, 1);
    // The published size is the retained window's 100x100, not the 2x2 of the frame's pixels.
    EXPECT_EQ(status_->get().frame_size, (capture::FrameSize{100, 100}));
}

TEST_F(GameLoop, AFreshFrameAfterTheReleaseEndsTheWaitForIt) {
    finder_.windows = std::vector<WindowFacts>{game_window(0x42)};
    auto l = loop();
    (void)l->step(clock_.now());
    auto live = starter_.started[0];
    live->deliver();
    gate_->set_hold(true, clock_.now());
    (void)l->step(clock_.now());
    gate_->set_hold(false, clock_.now());
    (void)l->step(clock_.now());
    live->deliver();
    run_until(*l, 1s);
    EXPECT_EQ(live->retained_reads, 0);
}

TEST_F(GameLoop, ARetainedFrameThatCannotBeMadeIsTriedAgainWithinItsBudget) {
    log::ScopedCapture logs;
    finder_.windows = std::vector<WindowFacts>{game_window(0x42)};
    auto l = loop();
    (void)l->step(clock_.now());
    auto live = starter_.started[0];
    // This frame passes before the hold, so the capture does not count as one without a first
    // frame and outlives the 3 s that follow.
    live->deliver();
    live->retained.push_back(capture::RetainFailed{"the frame handler stayed busy past 500 ms"});
    gate_->set_hold(true, clock_.now());
    (void)l->step(clock_.now());
    gate_->set_hold(false, clock_.now());
    run_until(*l, 3s);
    // Failed reads are repeated, but not without end: after eight the loop gives up and logs a
    // single line with the last reason.
    EXPECT_EQ(live->retained_reads, 8);
    EXPECT_EQ(logs->count("game capture: no fresh frame after the background hold, and the retained last frame could "
                          "not be made after every try: the frame handler stayed busy past 500 ms; the capture is kept "
                          "as it is and its next frame goes out (the first-frame watchdog counts from the release if "
                          "none has passed)"),
              1u);
    EXPECT_FALSE(live->stopped);
}

TEST_F(GameLoop, HoldsBetweenTwoStepsAreCountedAndTheNewerOneActedOn) {
    log::ScopedCapture logs;
    // No game is bound, so the hold messages are the ones for no live capture.
    auto l = loop(std::nullopt);
    (void)l->step(clock_.now());
    // A hold and its release, then another hold and release, all unseen.
    gate_->set_hold(true, clock_.now());
    gate_->set_hold(false, clock_.now());
    gate_->set_hold(true, clock_.now());
    gate_->set_hold(false, clock_.now());
    (void)l->step(clock_.now());
    auto held = logs->containing("game capture: background hold — no window capture is live");
    ASSERT_EQ(held.size(), 1u);
    // Two holds fell between the steps: the newer one is acted on and the other is only counted as
    // missed.
    EXPECT_EQ(held[0].field_text("missed"), "1");
    EXPECT_EQ(logs->containing("background hold over — no window capture is live").size(), 1u);

    // A release followed by a new hold in one gap: the newer hold stays in force.
    gate_->set_hold(true, clock_.now());
    (void)l->step(clock_.now());
    gate_->set_hold(false, clock_.now());
    // If the loop acted on the release alone, black frames would start again during a hold that is
    // in force.
    gate_->set_hold(true, clock_.now());
    (void)l->step(clock_.now());
    EXPECT_EQ(logs->count("game capture: background hold over and the next one already begun, both between two steps; "
                          "acting on the newer one"),
              1u);
    drain();
    run_until(*l, 2s);
    // Silence for 2 s, where black frames every half second would have shown a lost hold.
    EXPECT_TRUE(drain().empty());
}

TEST_F(GameLoop, AReleaseWithNoCaptureLiveStartsOneAtOnceCuttingThePause) {
    log::ScopedCapture logs;
    finder_.windows = std::vector<WindowFacts>{game_window(0x42)};
    starter_.failures.push_back("the X server has no Composite");
    auto l = loop();
    (void)l->step(clock_.now());  // fails: the next try waits a second
    gate_->set_hold(true, clock_.now());
    clock_.advance(100ms);
    (void)l->step(clock_.now());
    run_until(*l, 2s);
    // The pause of 1 s ran out during the hold, yet no try was made.
    EXPECT_EQ(starter_.attempts, 1);  // no start while held
    clock_.advance(100ms);
    gate_->set_hold(false, clock_.now());
    starter_.failures.push_back("the X server has no Composite");
    (void)l->step(clock_.now());
    // The step that sees the release tries at once, at 2200 ms, and uses up the second failure.
    EXPECT_EQ(starter_.attempts, 2);
    auto over = logs->containing("background hold over — no window capture is live");
    ASSERT_EQ(over.size(), 1u);
    // A second failure: the pause has doubled.
    run_until(*l, 1750ms);
    // The release did not reset the doubling. After the failure at 2200 ms the pause is 2 s, so
    // there is no try by 3950 ms and the third comes at 4200 ms.
    EXPECT_EQ(starter_.attempts, 2);
    run_until(*l, 250ms);
    EXPECT_EQ(starter_.attempts, 3);
}

TEST_F(GameLoop, AnUnreadableWindowListIsWarnedOncePerEpisode) {
    log::ScopedCapture logs;
    // The finder's result is an error here, which differs from a list that was read and is empty.
    finder_.windows = base::fail("XQueryTree failed");
    auto l = loop();
    // Several polls fail within this second, but only the first one warns.
    run_until(*l, 1s);
    EXPECT_EQ(logs->count("game finder: the window list could not be read (XQueryTree failed); the game counts as "
                          "absent until it can"),
              1u);
    // An empty list is a good read, so it ends the episode although the game is still absent.
    finder_.windows = std::vector<WindowFacts>{};
    run_until(*l, 250ms);
    EXPECT_EQ(logs->count("game finder: the window list reads again"), 1u);
}

}  // namespace
}  // namespace halvern::core::game
