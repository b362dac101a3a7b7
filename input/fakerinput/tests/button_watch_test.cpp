/*
 * Runs the button watches on a simulated clock and cursor, to pin down how they judge whether the
 * game took a press or a release. A watch begins with start_button_watch and is looked at when
 * next_button_watch_look says so; the verdict rests on whether the cursor went hidden or came back
 * by then. The looks share HidBackendState, where they count normal pairs per button, queue a pair
 * to be re-sent and leave a button alone. Results are read from that state and from captured log
 * lines, so the wording of those lines is tested too.
 */
#include <gtest/gtest.h>

#include "base/log/capture_sink.hpp"
#include "input/fakerinput/tests/sim_device.hpp"
#include "input/fakerinput/button_watch.hpp"

namespace halvern::input::button_watch_tests {
namespace {

using namespace std::chrono_literals;

struct Fixture : testing::SimDevice {
    platform::SimCursorSystem cursor;
    SystemHeldInput held;
    // The null is the PressWindows pointer. With none, the window fields of the log read "-"; the
    // last test puts a real one here.
    WatchContext ctx{state, cursor, held, nullptr};
    base::Instant t = base::Instant{} + 100s;

    // Game-only mode is bound to window 42 and the same window has the front, which is the state
    // the watches run in; switching the binding off ends them.
    Fixture() {
        state.game_binding = HidBackendState::GameBinding::Window;
        state.game_window = 42;
        cursor.foreground = 42;
        show(true);
    }
    void show(bool visible) { cursor.state = platform::CursorState{10, 10, visible, false, 1}; }
    // Looks whenever due until `until`.
    void run_until(base::Instant until) {
        // The due time is asked for again after each look, because a look can set the next one or
        // end the watch. A look due exactly at `until` is still made.
        while (auto next = next_button_watch_look(state.watch)) {
            if (*next > until) break;
            // The clock never steps back: a look that is already overdue happens at the present t.
            t = std::max(t, *next);
            look_at_button_watches(ctx, t);
        }
        // The clock ends at `until` even when the last watch finished earlier, so the next press
        // starts at a known time.
        t = until;
    }
    // A press the game answers by hiding the cursor, and a release it
    // answers by showing it again: one normal pair.
    void normal_pair() {
        // The cursor must be showing before the press, since only a press that hides a showing
        // cursor counts. The 60 ms then run past the decision at 50 ms.
        show(true);
        start_button_watch(state, cursor, 0x01, true, t);
        show(false);
        run_until(t + 60ms);
        start_button_watch(state, cursor, 0x01, false, t);
        show(true);
        run_until(t + 60ms);
    }
};

// A press is looked at from 5 ms on, but decided only at 50 ms, even when the first look already
// finds the cursor hidden.
TEST(ButtonWatch, APressHiddenWithin5MsIsDecidedAt50) {
    log::ScopedCapture capture;
    Fixture f;
    const auto t0 = f.t;
    start_button_watch(f.state, f.cursor, 0x01, true, t0);
    EXPECT_EQ(next_button_watch_look(f.state.watch), t0 + 5ms);
    f.show(false);
    look_at_button_watches(f.ctx, t0 + 5ms);
    // The time is that of the look that saw the change, not of the change itself: the cursor went
    // at some point before 5 ms, and 5 ms is what is kept.
    EXPECT_EQ(f.state.watch.slots[0].press->hidden_after, 5ms);
    EXPECT_EQ(next_button_watch_look(f.state.watch), t0 + 50ms);
    look_at_button_watches(f.ctx, t0 + 50ms);
    // The decided watch leaves its slot empty.
    EXPECT_FALSE(f.state.watch.slots[0].press);
    auto how = capture->find(log::Level::Debug, "button watch: how the game took it");
    ASSERT_EQ(how.size(), 1u);
    EXPECT_EQ(how[0].field_text("cursor"), "hidden after 5.0ms");
    EXPECT_EQ(capture->count("button watch: a press's watch ends"), 1u);
    // A release with the cursor visible: the first look at 50 ms.
    f.show(true);
    // Another button is used here. Its release began at t0 + 100 ms, so a first look after 50 ms
    // falls at t0 + 150 ms, with no look at 5 ms as for a press.
    start_button_watch(f.state, f.cursor, 0x02, false, t0 + 100ms);
    EXPECT_EQ(next_button_watch_look(f.state.watch), t0 + 150ms);
}

// Three normal pairs are the evidence that this game shows the cursor on release. With two, a
// cursor that stays hidden is only logged; with three, the click is sent again.
TEST(ButtonWatch, MissedReleasesAreResentOnlyAfterThreeNormalPairs) {
    log::ScopedCapture capture;
    Fixture f;
    f.normal_pair();
    f.normal_pair();
    EXPECT_EQ(f.state.watch.slots[0].normal_pairs, 2u);
    // The press hides the cursor as usual, but nothing shows it after the release. The 300 ms
    // leave the release's watch time to reach its verdict.
    auto missed = [&] {
        f.show(true);
        start_button_watch(f.state, f.cursor, 0x01, true, f.t);
        f.show(false);
        f.run_until(f.t + 60ms);
        start_button_watch(f.state, f.cursor, 0x01, false, f.t);
        f.run_until(f.t + 300ms);  // the cursor stays hidden
    };
    missed();
    EXPECT_EQ(capture->count("button watch: the game seems to have missed a release (the cursor stays hidden); not "
                             "re-sent: too few normal pairs of this button this session to tell"),
              1u);
    f.normal_pair();
    // The missed release in between neither added to the count nor reset it: 2 + 1 = 3.
    EXPECT_EQ(f.state.watch.slots[0].normal_pairs, 3u);
    missed();
    // A whole click is queued, the press before the release, not a lone release.
    ASSERT_EQ(f.state.queue.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<protocol::input::Down>(f.state.queue[0].event));
    EXPECT_TRUE(std::holds_alternative<protocol::input::Up>(f.state.queue[1].event));
    EXPECT_EQ(f.state.watch.resent, 1u);
    // The re-sent pair goes; its release again leaves the cursor hidden.
    f.state.queue.clear();
    // The test stands in for the queue's sender: it empties the queue and starts both watches
    // itself, with the cursor hidden throughout.
    f.show(false);
    start_button_watch(f.state, f.cursor, 0x01, true, f.t);
    start_button_watch(f.state, f.cursor, 0x01, false, f.t);
    f.run_until(f.t + 300ms);
    EXPECT_EQ(capture->count("button watch: the game did not take the re-sent release either: the cursor is still "
                             "hidden; this button is left alone until the viewer presses it again"),
              1u);
    EXPECT_TRUE(f.state.watch.slots[0].left_alone);
    // The account still shows 3 normal pairs, so the failed attempt did not use up the evidence.
    log_button_watch_account(f.state.watch);
    auto account = capture->find(log::Level::Debug, "button watch: the session's account");
    ASSERT_EQ(account.size(), 1u);
    EXPECT_EQ(account[0].field_text("failed"), "1");
    EXPECT_EQ(account[0].field_text("normal_pairs_left"), "3");
}

// The cursor is hidden before the press, so the press changes nothing, and a cursor still hidden
// after the release proves nothing either.
TEST(ButtonWatch, AHiddenPressIsNoMissedReleaseAndGameOnlyOffEndsAll) {
    log::ScopedCapture capture;
    Fixture f;
    f.show(false);
    start_button_watch(f.state, f.cursor, 0x04, true, f.t);
    f.run_until(f.t + 60ms);
    start_button_watch(f.state, f.cursor, 0x04, false, f.t);
    f.run_until(f.t + 300ms);
    EXPECT_EQ(capture->count("button watch: the cursor is still hidden after a release, but its press did not hide a "
                             "showing cursor: not taken for a missed release"),
              1u);
    start_button_watch(f.state, f.cursor, 0x01, true, f.t);
    // The binding goes while a watch is running; the next look notices it and ends the watches
    // with the reason.
    f.state.game_binding = HidBackendState::GameBinding::Off;
    f.run_until(f.t + 100ms);
    auto ends = capture->find(log::Level::Debug, "button watch: every watch ends");
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].field_text("why"), "game-only mode is off");
    // The mask 0x05 is 0x01 and 0x04, left and middle, joined by a plus sign; an empty mask gives
    // a dash.
    EXPECT_EQ(button_names(0x05), "left+middle");
    EXPECT_EQ(button_names(0), "-");
}

TEST(ButtonWatch, HowTheGameTookItNamesTheWindowsAroundTheChange) {
    log::ScopedCapture capture;
    Fixture f;
    platform::SimInputWindows windows;
    platform::SimProcessQuery processes;
    PressWindows press{windows, f.cursor, processes};
    windows.buttons = platform::button_bit::kLeft;
    windows.classes = {{42, "GameWindow"}, {43, "Canvas"}};
    windows.parents = {{43, 42}};
    // show() puts the cursor at 10,10, inside this rectangle, so window 43 is found under it. It
    // is a child of the game's window 42; the log prints them as 0x2b and 0x2a.
    windows.areas = {{platform::WindowRect{0, 0, 100, 100}, platform::WindowAtPoint{43, 42}}};
    windows.foreground = 42;
    // A failed read must reach the log as its error text, so that it is not mistaken for "no
    // window".
    windows.captures[42] = platform::CaptureWindowRead{false, base::fail("X11 keeps no capture window")};
    processes.windows = {{42, 10}, {43, 10}};
    processes.processes[10] = platform::SimProcess{};

    // Without the windows the fields say "-"; with them, what they are.
    for (PressWindows* with : {static_cast<PressWindows*>(nullptr), &press}) {
        // Lines of the round before would break the count of two below, one for the press and one
        // for the release.
        capture->clear();
        f.ctx.press_windows = with;
        f.show(true);
        start_button_watch(f.state, f.cursor, 0x01, true, f.t);
        f.show(false);
        f.run_until(f.t + 60ms);
        start_button_watch(f.state, f.cursor, 0x01, false, f.t);
        f.run_until(f.t + 300ms);
        const auto how = capture->find(log::Level::Debug, "button watch: how the game took it");
        ASSERT_EQ(how.size(), 2u);
        for (const auto& line : how) {
            SCOPED_TRACE(line.field_text("way"));
            if (!with) {
                for (const char* field : {"windows_buttons", "capture", "under", "foreground"}) {
                    EXPECT_EQ(line.field_text(field), "-");
                }
                continue;
            }
            EXPECT_EQ(line.field_text("windows_buttons"), "left");
            EXPECT_EQ(line.field_text("capture"), "unreadable (GetGUIThreadInfo: X11 keeps no capture window)");
            EXPECT_EQ(line.field_text("under"), "0x2b Canvas (in the game's window)");
            EXPECT_EQ(line.field_text("foreground"), "0x2a GameWindow (the game's window)");
        }
    }
}

}  // namespace
}  // namespace halvern::input::button_watch_tests
