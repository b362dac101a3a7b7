/*
 * Checks the worker pass with events other than text: deferred releases, the spacing of replayed
 * input, the button watch's re-sent click and the wheels that wait. Entries are either sent
 * through the router, which may queue them itself, or pushed straight onto the queue with chosen
 * arrival instants. The passes are then run at exact times, and the count of reports before and
 * after shows what went out.
 */
#include <gtest/gtest.h>

#include "base/log/capture_sink.hpp"
#include "input/fakerinput/button_watch.hpp"
#include "input/fakerinput/tests/sim_device.hpp"
#include "input/fakerinput/typing.hpp"

namespace halvern::input::typing_tests {
namespace {

using namespace std::chrono_literals;
namespace in = protocol::input;

struct Fixture : testing::SimRoutedDevice {
    base::Instant t = clock.now() + 100s;

    void game_only() {
        state.game_binding = HidBackendState::GameBinding::Window;
        // The window bound as the game and the one in front must match. A test that changes
        // cursor.foreground afterwards makes the game lose the front, and what waits is then
        // dropped.
        state.game_window = 42;
        cursor.foreground = 42;
    }
    void show(bool visible) { cursor.state = platform::CursorState{10, 10, visible, false, 1}; }
    std::optional<base::Instant> pass() { return type_queued_text(route, *held, t); }
    // Runs the worker's passes whenever they are due until `until`.
    void run_until(base::Instant until) {
        while (auto next = pass()) {
            // A pass due after `until` is left alone; it stays queued for the next call.
            if (*next > until) break;
            t = std::max(t, *next);
        }
        // Time ends at `until` even when nothing was left to do earlier, so callers can count on
        // how much has passed.
        t = until;
    }
    void send(const protocol::InputMessage& m) { ASSERT_TRUE(route_device_event(route, m, t)); }
    static in::Key key(const char* code, std::uint8_t d) { return in::Key{d, code, {}, {}, protocol::KeyOrigin::None}; }
};

TEST(TypingWorker, ReplaysADeferredReleaseAtItsInstant) {
    log::ScopedCapture capture;
    Fixture f;
    f.send(in::Down{0});
    f.t += 5ms;
    f.send(in::Up{0});  // shorter than the minimum hold: waits
    ASSERT_EQ(f.state.queue.size(), 1u);
    const auto written = f.io.reports.size();
    // Too early: the pass writes nothing and only tells when it wants to run again.
    const auto due = f.pass();
    ASSERT_TRUE(due);
    EXPECT_GT(*due, f.t);
    EXPECT_EQ(f.io.reports.size(), written);
    f.t = *due;
    EXPECT_FALSE(f.pass());
    EXPECT_TRUE(f.state.queue.empty());
    ASSERT_EQ(f.io.reports.size(), written + 1);
    // Byte 3 of the mouse report holds the buttons, and zero means the left one is up.
    EXPECT_EQ(f.io.reports.back()[3], 0x00);
}

TEST(TypingWorker, WaitingEventsKeepTheirSpacingCappedAtASecond) {
    log::ScopedCapture capture;
    Fixture f;
    // Ten seconds in the past on purpose: only the distances between arrivals count, not how old
    // they are.
    const base::Instant a = f.t - 10s;
    f.state.queue.push_back(QueuedInput{Fixture::key("KeyA", 1), std::nullopt, a});
    f.state.queue.push_back(QueuedInput{Fixture::key("KeyA", 0), std::nullopt, a + 200ms});
    f.state.queue.push_back(QueuedInput{Fixture::key("KeyB", 1), std::nullopt, a + 5s});
    // Arrived earlier: no gap, yet the tap is held to the minimum.
    f.state.queue.push_back(QueuedInput{Fixture::key("KeyB", 0), std::nullopt, a + 4s});
    struct Step {
        base::Duration after;
        std::size_t reports;
        std::optional<base::Duration> next;
    };
    const base::Instant start = f.t;
    // A goes down at once, since nothing was replayed before it, and up after its own 200 ms. B
    // arrived 4.8 s later, which is cut to 1 s, so it goes down at 1200 ms. Its release arrived
    // before its press, so the gap becomes zero and it is taken in the same pass, but the 30 ms
    // minimum hold moves it to 1230 ms.
    for (const Step& s : {Step{0ms, 1, 200ms}, Step{200ms, 2, 1200ms}, Step{1200ms, 3, 1230ms}, Step{1230ms, 4, std::nullopt}}) {
        f.t = start + s.after;
        auto next = f.pass();
        EXPECT_EQ(f.io.reports.size(), s.reports) << base::to_ms(s.after);
        ASSERT_EQ(next.has_value(), s.next.has_value()) << base::to_ms(s.after);
        if (next) {
            EXPECT_EQ(*next, start + *s.next);
        }
    }
    EXPECT_TRUE(f.state.device.held_keys.empty());
    // Cleared once the queue is empty, so the next event to wait is not spaced against this old
    // one.
    EXPECT_FALSE(f.state.replay_clock);
}

TEST(TypingWorker, SendsTheButtonWatchsResendOfAMissedRelease) {
    log::ScopedCapture capture;
    Fixture f;
    f.game_only();
    // One click in which the pointer hides during the hold. The argument tells whether it shows
    // again after the release, as it does in a normal pair.
    auto pair = [&](bool shown_after_release) {
        f.show(true);
        f.send(in::Down{0});
        f.show(false);
        // Held for 60 ms, longer than the minimum, so that the release goes out directly and is
        // not deferred.
        f.run_until(f.t + 60ms);
        f.send(in::Up{0});
        f.show(shown_after_release);
        f.run_until(f.t + 300ms);
    };
    // The watch is first shown three clicks after which the pointer came back; the fourth, where
    // it stays hidden, then stands out as a missed release.
    for (int i = 0; i < 3; ++i) pair(true);
    ASSERT_EQ(f.state.watch.slots[0].normal_pairs, 3u);
    const auto written = f.io.reports.size();
    pair(false);
    EXPECT_EQ(f.state.watch.resent, 1u);
    EXPECT_TRUE(f.state.queue.empty());
    // The release, then the re-sent press and its release held to the minimum.
    ASSERT_EQ(f.io.reports.size(), written + 4);
    EXPECT_EQ(f.io.reports[written + 2][3], 0x01);
    EXPECT_EQ(f.io.reports[written + 3][3], 0x00);
    EXPECT_EQ(f.state.device.held_buttons, 0);
}

TEST(TypingWorker, HeldWheelsGoOutWhenTheQueueEmptiesOrAreDroppedWithIt) {
    log::ScopedCapture capture;
    Fixture f;
    // One more than the limit of 64, so the oldest wheel is pushed out and counted.
    for (int i = 0; i < 65; ++i) hold_wheel(f.state, in::Wheel{0.0, 120.0, {}, {}});
    EXPECT_EQ(f.state.held_wheels.size(), kMaxHeldWheels);
    EXPECT_EQ(f.state.account.wheels_dropped, 1u);
    f.state.queue.push_back(QueuedInput{in::Down{0}, f.t + 1s, f.t});
    f.state.queue.push_back(QueuedInput{in::Up{0}, f.t + 1s, f.t});
    const auto changes = f.state.queue_changes;
    drop_pending_typing(f.state, "release_all");
    EXPECT_TRUE(f.state.queue.empty());
    EXPECT_TRUE(f.state.held_wheels.empty());
    EXPECT_GT(f.state.queue_changes, changes);
    auto line = capture->find(log::Level::Debug, "game text: pending typing and the input queued behind it dropped");
    ASSERT_EQ(line.size(), 1u);
    EXPECT_EQ(line[0].field_text("reason"), "release_all");
    EXPECT_EQ(line[0].field_text("events"), "2");
    EXPECT_EQ(line[0].field_text("wheels"), "64");
    drop_pending_typing(f.state, "release_all");  // nothing pending: no line
    EXPECT_EQ(capture->find(log::Level::Debug, "game text: pending typing and the input queued behind it dropped").size(), 1u);

    // With the queue empty the pass sends what is held.
    hold_wheel(f.state, in::Wheel{0.0, 120.0, {}, {}});
    hold_wheel(f.state, in::Wheel{0.0, -120.0, {}, {}});
    // A wheel may leave through the device or through the system injection; the sum of both
    // notices it either way.
    auto sent = [&] { return f.io.reports.size() + f.sim.all().size(); };
    const auto written = sent();
    EXPECT_FALSE(f.pass());
    EXPECT_TRUE(f.state.held_wheels.empty());
    EXPECT_GT(sent(), written);
    EXPECT_EQ(capture->count("held wheels sent: the typing's modifiers are up"), 1u);
    // The game lost the front: held wheels are dropped, not sent.
    f.game_only();
    // Another window than the bound 42 is in front now.
    f.cursor.foreground = 7;
    hold_wheel(f.state, in::Wheel{0.0, 120.0, {}, {}});
    const auto before = sent();
    send_held_wheels(f.route, f.t);
    EXPECT_TRUE(f.state.held_wheels.empty());
    EXPECT_EQ(sent(), before);
}

}  // namespace
}  // namespace halvern::input::typing_tests
