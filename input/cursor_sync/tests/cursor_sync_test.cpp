/*
 * Drives CursorSync against simulated cursor and process systems and checks both the decisions it
 * returns and the log lines it writes. A test sets the simulated cursor, plans a move through the
 * fixture, and then moves the cursor itself if the move is meant to show, because the simulation
 * does not follow the decisions. Time is passed in by hand, so ages and limits are exact and
 * nothing sleeps.
 */
#include <gtest/gtest.h>

#include "base/log/capture_sink.hpp"
#include "input/cursor_sync/cursor_sync.hpp"

namespace halvern::input {
namespace {

using namespace std::chrono_literals;
namespace in = protocol::input;

// Moves and targets are fractions of the screen, so 10.0 / 1920 is ten pixels across. The number s
// comes last here but third in in::Rel, since few tests need it.
in::Rel rel(double dx, double dy, std::optional<double> x = {}, std::optional<double> y = {},
            std::optional<std::uint32_t> s = {}) {
    return in::Rel{dx, dy, s, x, y};
}

// The order of the members matters: sync is built from cursor, processes and held, so they must be
// declared before it. held is shared with sync, which lets a test press a button by inserting into
// its set.
struct Fixture {
    platform::SimCursorSystem cursor;
    platform::SimProcessQuery processes;
    std::shared_ptr<SystemHeldInput> held = std::make_shared<SystemHeldInput>();
    CursorSync sync{cursor, processes, held};
    base::Instant t = base::Instant{} + 10s;

    // Steps the clock 5 ms before planning, so two moves do not share a time and f.t is afterwards
    // the time of the last move.
    MoveDecision move(const in::Rel& r, bool hid_held = false) {
        t += 5ms;
        return sync.plan_relative_move(r, hid_held, InputPath::Sendinput, t);
    }
    // Changes a copy of the current state so that visibility and the other fields are kept. The
    // state must hold a value here, not a failure.
    void cursor_at(std::int32_t x, std::int32_t y) {
        auto s = *cursor.state;
        s.x = x;
        s.y = y;
        cursor.state = s;
    }
    // Totals are logged when a window closes, so this forces the flush and reads the last matching
    // line. The capture must have been opened before the moves; with no line the answer is empty.
    std::string flushed_field(log::ScopedCapture& c, std::string_view name) {
        sync.flush_sync_window(t, "session end");
        auto lines = c->find("halvern_input::cursor_sync", "cursor sync");
        return lines.empty() ? "" : lines.back().field_text(name);
    }
};

// Walks through the choice between camera, point and exact moves, and checks the logged reason as
// well, because several rows reach the same mode by different rules.
TEST(CursorSync, ModeChoice) {
    struct Row {
        const char* name;
        platform::CursorState cursor;
        bool target;
        bool held;
        std::optional<CoordinateSpace> space;
        const char* mode;
        const char* why;
    };
    // The simulated screen is 1920 wide, so x 2500 is off it. A game area at 2000 with width 1000
    // contains 2500 but not 3500, which separates "over the game" from "off, game off too".
    const Row rows[] = {
        {"hidden", {960, 540, false, false, 0}, true, false, {}, "camera", "the cursor is hidden"},
        {"suppressed", {960, 540, true, true, 0}, true, false, {}, "camera", "the cursor is suppressed (touch or pen)"},
        {"target", {960, 540, true, false, 0}, true, false, {}, "point", "a target, and no button held"},
        {"dragging", {960, 540, true, false, 0}, true, true, {}, "exact",
         "a button held: relative moves toward the target"},
        {"no target", {960, 540, true, false, 0}, false, false, {}, "exact",
         "no target: the hand's own distance, exactly"},
        {"off, no target", {2500, 500, true, false, 0}, false, false, {}, "camera",
         "the cursor is off the captured screen and there is no target to put it on"},
        {"off over the game", {2500, 500, true, false, 0}, true, false, CoordinateSpace{2000, 0, 1000, 1000},
         "camera", "the cursor is over the game off the primary monitor, out of absolute reach"},
        {"off, game off too", {3500, 500, true, false, 0}, true, false, CoordinateSpace{2000, 0, 1000, 1000},
         "camera", "the cursor and the game are off the primary monitor, out of absolute reach"},
        {"off outside the game", {2500, 500, true, false, 0}, true, false, CoordinateSpace{100, 100, 800, 600},
         "point", "the cursor is off the captured screen: placed onto the target"},
    };
    // A new fixture per row starts without a mode, so one move gives exactly one transition, from
    // "none".
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        log::ScopedCapture capture;
        Fixture f;
        f.cursor.state = row.cursor;
        if (row.space) f.sync.set_coordinate_space(row.space, f.t);
        if (row.held) f.held->buttons.insert(0);
        auto r = row.target ? rel(0.01, 0, 0.2, 0.2) : rel(0.01, 0);
        (void)f.move(r);
        auto modes = capture->find("halvern_input::cursor_sync", "cursor sync: mode");
        ASSERT_EQ(modes.size(), 1u);
        EXPECT_EQ(modes[0].field_text("from"), "none");
        EXPECT_EQ(modes[0].field_text("to"), row.mode);
        EXPECT_EQ(modes[0].field_text("why"), row.why);
    }
    // Unreadable cursor and unknown screen.
    Fixture f;
    // A cursor that cannot be read and a screen of size 0 both fall back to camera moves.
    f.cursor.state = base::fail("no desktop");
    EXPECT_EQ(f.move(rel(0.1, 0)), MoveDecision{decision::Camera{}});
    f.cursor.state = platform::CursorState{};
    f.cursor.screen = {0, 0};
    EXPECT_EQ(f.move(rel(0.1, 0)), MoveDecision{decision::Camera{}});
}

// Targets become absolute pixels on the 1920x1080 screen: 0.5, 0.5 is 960, 540.
TEST(CursorSync, PointMovesAndHalfTargets) {
    log::ScopedCapture capture;
    Fixture f;
    f.cursor_at(100, 100);
    EXPECT_EQ(f.move(rel(0.01, 0, 0.5, 0.5)), (MoveDecision{decision::Point{960, 540, 1920, 1080}}));
    // The cursor shows the placement; a move within half a pixel sends nothing.
    f.cursor_at(960, 540);
    // 0.00001 of the width is about 0.02 pixels, well within the half pixel that counts as being
    // there.
    EXPECT_EQ(f.move(rel(0.0, 0, 0.50001, 0.50001)), MoveDecision{decision::None{}});
    // Half a target is no target (said once).
    (void)f.move(rel(0.001, 0, 0.2, std::nullopt));
    (void)f.move(rel(0.001, 0, std::nullopt, 0.2));
    // One move lacks y and the other lacks x; both kinds share the single line.
    EXPECT_EQ(capture->count("cursor sync: a move carries half a target (or not a number); moved as if it had none "
                             "(said once)"),
              1u);
    EXPECT_EQ(f.flushed_field(capture, "already_there"), "1");
    // A game's client area maps the target inside it.
    f.sync.set_coordinate_space(CoordinateSpace{100, 200, 800, 600}, f.t);
    // 1.0 means the last pixel inside the area, not the one after it: 100 + 800 - 1 = 899. The
    // decision still carries the full screen size.
    EXPECT_EQ(f.move(rel(0, 0, 1.0, 0.0)), (MoveDecision{decision::Point{899, 200, 1920, 1080}}));
}

TEST(CursorSync, ExactMovesKeepTheResidualAndAWidthAtMost) {
    log::ScopedCapture capture;
    Fixture f;
    f.cursor_at(500, 500);
    // 0.4 px at gain 1: nothing, the next one sends a count.
    const double frac = 0.4 / 1920;
    EXPECT_EQ(f.move(rel(frac, 0)), MoveDecision{decision::None{}});
    // The kept remainder makes this 0.4 + 0.4 = 0.8 pixels, which rounds to one count. If the
    // remainder were lost, slow movement would never reach the cursor.
    EXPECT_EQ(f.move(rel(frac, 0)), (MoveDecision{decision::Exact{1, 0}}));
    // dx 2.5 is one width, bounded by the monitor.
    Fixture g;
    g.cursor_at(0, 500);
    // From x 0 the last column is 1919 pixels away, so that is sent and not 2.5 × 1920 = 4800.
    EXPECT_EQ(g.move(rel(2.5, 0)), (MoveDecision{decision::Exact{1919, 0}}));
}

TEST(CursorSync, MovesThatDoNotMoveTheCursorReanchor) {
    // Six missing pixels are taken as a move without effect, while three are tolerated; the limit
    // lies between them.
    for (auto [step, expect_reanchor] : {std::pair{6.0, true}, std::pair{3.0, false}}) {
        SCOPED_TRACE(step);
        log::ScopedCapture capture;
        Fixture f;
        f.held->buttons.insert(0);
        f.cursor_at(500, 500);
        (void)f.move(rel(step / 1920, 0));  // sends `step` counts; the cursor does not follow
        // With the 5 ms added by the next move, the first one is 55 ms old when the cursor is
        // compared.
        f.t += 50ms;                        // old enough to count as shown
        (void)f.move(rel(step / 1920, 0));
        auto lines = capture->find("halvern_input::cursor_sync", "cursor sync: re-anchored on the real cursor");
        if (expect_reanchor) {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].field_text("why"),
                      "our moves did not move the cursor (UIPI? see the foreground window's elevation)");
            // The re-anchoring must also appear in the totals of the window.
            EXPECT_EQ(f.flushed_field(capture, "no_effect"), "1");
        } else {
            EXPECT_TRUE(lines.empty());
        }
    }
}

TEST(CursorSync, NinthTransitionIsBrief) {
    log::ScopedCapture capture;
    Fixture f;
    f.cursor_at(500, 500);
    // Even steps show the cursor and odd ones hide it, so each of the ten moves changes the mode,
    // the first one from "none".
    for (int i = 0; i < 10; ++i) {
        auto s = *f.cursor.state;
        s.visible = i % 2 == 0;
        f.cursor.state = s;
        (void)f.move(rel(0.001, 0));
    }
    auto modes = capture->find("halvern_input::cursor_sync", "cursor sync: mode");
    ASSERT_EQ(modes.size(), 10u);
    // Index 7 is the eighth transition, the last at debug level; from the ninth on they drop to
    // trace.
    EXPECT_EQ(modes[7].level, log::Level::Debug);
    EXPECT_EQ(modes[8].level, log::Level::Trace);
    // Ten transitions less the eight full ones leave two.
    EXPECT_EQ(f.flushed_field(capture, "quiet_transitions"), "2");
}

TEST(CursorSync, FailedSendsForgetTheTrackingAndTheSpaceLineIsLimited) {
    log::ScopedCapture capture;
    Fixture f;
    // Only the first of two failures in a row is said at debug level; the repeat goes to trace.
    f.sync.note_send_failed("SendInput refused the relative move");
    f.sync.note_send_failed("SendInput refused the relative move");
    EXPECT_EQ(capture->find(log::Level::Debug, "cursor sync: re-anchor on the next move: the send failed").size(), 1u);
    EXPECT_EQ(capture->find(log::Level::Trace, "cursor sync: another send failed").size(), 1u);
    // Three changes at 0 ms, 100 ms and 1 s: the second comes too soon after the first for a full
    // line and gets the brief one, the third gets a full line again.
    f.sync.set_coordinate_space(CoordinateSpace{0, 0, 800, 600}, f.t);
    f.sync.set_coordinate_space(std::nullopt, f.t + 100ms);
    f.sync.set_coordinate_space(CoordinateSpace{0, 0, 640, 480}, f.t + 1s);
    auto full = capture->containing("cursor sync: coordinate space (targets");
    ASSERT_EQ(full.size(), 2u);
    EXPECT_EQ(full[0].field_text("from"), "the primary monitor");
    EXPECT_EQ(full[0].field_text("to"), "the game's client area 800x600 at 0,0");
    // The change that got only the brief line is counted in the next full one, so no change goes
    // missing from the log.
    EXPECT_EQ(full[1].field_text("changes_since_last_line"), "1");
    EXPECT_EQ(capture->count("cursor sync: coordinate space changed"), 1u);
}

TEST(CursorSync, ForegroundLinesOnlyOnAChange) {
    log::ScopedCapture capture;
    Fixture f;
    // Window 5 belongs to process 50, whose entry holds the path and the elevation. The log line
    // shows only the file name of the path.
    f.processes.windows = {{5, 50}};
    f.processes.processes[50] = {std::string("C:\\Games\\g.exe"), true, std::nullopt};
    f.cursor.foreground = 5;
    // Ten looks over 2.7 seconds at the same window must give one line.
    for (int i = 0; i < 10; ++i) f.sync.watch_foreground(f.t + i * 300ms);
    auto lines = capture->find(log::Level::Debug, "foreground window changed");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].field_text("exe"), "g.exe");
    EXPECT_EQ(lines[0].field_text("elevated"), "true");
    f.cursor.foreground = std::nullopt;
    // Losing the foreground window is a change too and has its own line.
    f.sync.watch_foreground(f.t + 10s);
    EXPECT_EQ(capture->count("foreground window: none"), 1u);
}

}  // namespace
}  // namespace halvern::input

namespace halvern::input {
namespace {

TEST(CursorPoll, NumberedMovesUntilTheyShow) {
    log::ScopedCapture capture;
    Fixture f;
    f.cursor_at(500, 500);
    (void)f.move(rel(0, 0));  // the first observation
    // A numbered move in flight does not show until the cursor moved by it.
    EXPECT_EQ(f.move(rel(10.0 / 1920, 0, std::nullopt, std::nullopt, 3)), (MoveDecision{decision::Exact{10, 0}}));
    // The cursor is still at 500, so move 3 is reported as not yet shown, together with the
    // position as it really is.
    auto poll = f.sync.poll_cursor_report(f.t);
    ASSERT_TRUE(poll.has_value());
    EXPECT_EQ(poll->unshown, 3u);
    EXPECT_EQ(poll->x, 500);
    EXPECT_EQ(poll->screen_width, 1920);
    // 500 + 10 is where move 3 leads, so nothing is outstanding any more.
    f.cursor_at(510, 500);
    EXPECT_EQ(f.sync.poll_cursor_report(f.t)->unshown, std::nullopt);

    // Queued behind typing: waits until planned, at most 250 ms.
    f.sync.enqueue_waiting_move(9, f.t);
    // Added after 9 on purpose: the poll reports the lowest waiting number, not the first one
    // added.
    f.sync.enqueue_waiting_move(8, f.t);
    EXPECT_EQ(f.sync.poll_cursor_report(f.t + 10ms)->unshown, 8u);
    (void)f.move(rel(0, 0, std::nullopt, std::nullopt, 8));
    // Planning 8 takes it off the queue. Its motion is zero, so it does not wait for the cursor
    // either, and 9 is next.
    EXPECT_EQ(f.sync.poll_cursor_report(f.t)->unshown, 9u);
    // Number 9 has now waited 305 ms, past the limit, and is given up so that it cannot hold back
    // the reports for good.
    EXPECT_EQ(f.sync.poll_cursor_report(f.t + 300ms)->unshown, std::nullopt);
    EXPECT_EQ(capture->count("cursor sync: numbered moves waited in the router's queue too long; no longer waited for"),
              1u);

    // Visibility changes are said with what was held.
    f.held->buttons.insert(2);
    auto s = *f.cursor.state;
    s.visible = false;
    f.cursor.state = s;
    // A hidden cursor still gives a report, with showing false; only an unreadable one gives none.
    EXPECT_FALSE(f.sync.poll_cursor_report(f.t + 400ms)->showing);
    auto vis = capture->find(log::Level::Debug, "cursor visibility changed (the input's view: what was held then)");
    ASSERT_EQ(vis.size(), 1u);
    // Button 2 was inserted into the held set, so it is listed as sent input; no HID button was
    // used, hence the dash.
    EXPECT_EQ(vis[0].field_text("sendinput"), "2");
    EXPECT_EQ(vis[0].field_text("last_hid_button"), "-");
    // Unreadable: said once, and again when it comes back.
    f.cursor.state = base::fail("denied");
    EXPECT_FALSE(f.sync.poll_cursor_report(f.t + 500ms).has_value());
    // The second failing poll adds no line, as the count of 1 below checks.
    EXPECT_FALSE(f.sync.poll_cursor_report(f.t + 600ms).has_value());
    f.cursor.state = platform::CursorState{};
    EXPECT_TRUE(f.sync.poll_cursor_report(f.t + 700ms).has_value());
    EXPECT_EQ(capture->count("cursor position unavailable (another desktop has input?): denied"), 1u);
    EXPECT_EQ(capture->count("cursor position available again"), 1u);
}

}  // namespace
}  // namespace halvern::input
