/*
 * Checks how mouse buttons and moves become HID reports, and when a button has to wait. Two rules
 * hold input back by putting the message in state.queue with a not_before time: a short tap is
 * held for at least 30 ms, and a button after an absolute move waits for the cursor to arrive. The
 * tests play the queue's part by calling the same function again at a later instant. Moves are
 * checked through the bytes of the reports, including the fraction carried from one move to the
 * next.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "base/log/capture_sink.hpp"
#include "input/fakerinput/tests/sim_device.hpp"
#include "input/fakerinput/buttons.hpp"
#include "input/fakerinput/keyboard.hpp"

namespace halvern::input::buttons_tests {
namespace {

using namespace std::chrono_literals;
namespace in = protocol::input;

struct Fixture : testing::SimDevice {
    platform::SimCursorSystem cursor;
    platform::SimProcessQuery processes;
    CursorSync sync{cursor, processes, std::make_shared<SystemHeldInput>()};
    // The screen size turns the viewer's fractions into pixels: 0.5 across is 960, 0.5 down is
    // 540.
    MouseContext m{state, sync, cursor, {1920, 1080}};
    base::Instant t = base::Instant{} + 100s;

    void cursor_at(int x, int y, bool visible = true) { cursor.state = platform::CursorState{x, y, visible, false, 1}; }
    // Byte 3 holds the buttons in both mouse reports, but the modifiers in a keyboard report. Call
    // it only when the last report sent was a mouse report.
    std::uint8_t last_buttons() const { return io.reports.back()[3]; }
};

TEST(HidButtons, TapsHoldAtLeast30Ms) {
    log::ScopedCapture capture;
    Fixture f;
    // The minimum hold is measured from this entry, which the test sets by hand; the press below
    // does not need it.
    f.state.press_times[button_press_id(0)] = f.t;
    ASSERT_TRUE(change_hid_button(f.m, 0, true, f.t));
    EXPECT_EQ(f.last_buttons(), 0x01);
    const protocol::InputMessage up = in::Up{0};
    // Deferring counts as success. Held for 10 ms of 30, the release waits another 20 and no
    // report goes out yet.
    ASSERT_TRUE(release_with_min_hold(f.m, button_press_id(0), up, f.t + 10ms));
    ASSERT_EQ(f.state.queue.size(), 1u);
    EXPECT_EQ(f.state.queue.front().not_before, f.t + 30ms);
    auto line = capture->find(log::Level::Trace, "HID release deferred: a tap shorter than the minimum hold");
    ASSERT_EQ(line.size(), 1u);
    EXPECT_EQ(line[0].field_text("held_ms"), "10");
    EXPECT_EQ(line[0].field_text("wait_ms"), "20");
    EXPECT_EQ(line[0].field_text("button"), "true");
    // Replayed at its instant, it goes.
    ASSERT_TRUE(release_with_min_hold(f.m, button_press_id(0), up, f.t + 30ms));
    EXPECT_EQ(f.last_buttons(), 0x00);
    // With no button held, the device owes no neutral mouse report.
    EXPECT_FALSE(f.state.device.mouse_dirty);
    // While the queue is sent at once, a short tap goes at once.
    f.state.press_times[button_press_id(2)] = f.t;
    ASSERT_TRUE(change_hid_button(f.m, 2, true, f.t));
    EXPECT_EQ(f.last_buttons(), 0x02);
    // Flushing lifts the minimum hold: 1 ms after the press, the release still goes out at once.
    f.state.flushing = true;
    ASSERT_TRUE(release_with_min_hold(f.m, button_press_id(2), in::Up{2}, f.t + 1ms));
    EXPECT_EQ(f.last_buttons(), 0x00);
    // Keys share the rule.
    f.state.flushing = false;
    f.state.press_times[0x0400] = f.t;
    ASSERT_TRUE(press_device_key(f.state.device, {HidKeyClass::Key, 0x04}, true, f.limits, f.t));
    // 31 ms is past the minimum, so the key goes up directly, without the queue.
    ASSERT_TRUE(release_with_min_hold(f.m, 0x0400, in::Key{0, "KeyA", {}, {}, protocol::KeyOrigin::None}, f.t + 31ms));
    EXPECT_TRUE(f.state.device.held_keys.empty());
}

TEST(HidButtons, BitsAndUnsupportedButtons) {
    log::ScopedCapture capture;
    Fixture f;
    ASSERT_TRUE(write_button_report(f.state, 1, true, f.t));
    EXPECT_EQ(f.last_buttons(), 0x04);
    // Button 3 has no bit in the report, so the call fails by name instead of sending a report
    // without it; the log below also holds just the one press that worked.
    auto bad = write_button_report(f.state, 3, true, f.t);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().display(), "unsupported mouse button 3");
    auto down = capture->find("halvern_input", "mouse button down");
    ASSERT_EQ(down.size(), 1u);
    EXPECT_EQ(down[0].field_text("source"), "fakerinput");
    EXPECT_EQ(down[0].field_text("button"), "middle");
}

TEST(HidButtons, AButtonAfterAnAbsoluteMoveWaitsForTheCursor) {
    log::ScopedCapture capture;
    Fixture f;
    f.cursor_at(0, 0);
    ASSERT_TRUE(hid_absolute_move(f.m, 0.5, 0.5, f.t));
    ASSERT_TRUE(f.state.last_absolute);
    EXPECT_EQ(f.state.last_absolute->px, 960);
    const protocol::InputMessage down = in::Down{0};
    // True means the button was queued and must not be sent now. The next try comes 500
    // microseconds later.
    EXPECT_TRUE(wait_for_absolute_move(f.m, down, f.t + 2ms));
    ASSERT_EQ(f.state.queue.size(), 1u);
    EXPECT_EQ(f.state.queue.front().not_before, f.t + 2ms + 500us);
    f.state.queue.clear();
    // The cursor arrives: it goes.
    f.cursor_at(961, 540);
    EXPECT_FALSE(wait_for_absolute_move(f.m, down, f.t + 2500us));
    EXPECT_EQ(capture->count("button after an absolute move: the cursor is there; it goes"), 1u);
    EXPECT_FALSE(f.state.pending_button);
    // Never arriving: it goes at 8 ms with the debug line.
    f.cursor_at(0, 0);
    ASSERT_TRUE(hid_absolute_move(f.m, 0.5, 0.5, f.t + 10ms));
    EXPECT_TRUE(wait_for_absolute_move(f.m, down, f.t + 12ms));
    // The limit runs from the move, not from the button: 18 - 10 = 8 ms, though the button has
    // waited only 6.
    EXPECT_FALSE(wait_for_absolute_move(f.m, down, f.t + 18ms));
    EXPECT_EQ(capture->count("button after an absolute move: the cursor did not show the move in time; the button goes "
                             "anyway (a clipped cursor, the PC's own mouse, another desktop?)"),
              1u);
    // Long after a move with no wait running: at once.
    ASSERT_TRUE(hid_absolute_move(f.m, 0.5, 0.5, f.t + 30ms));
    // The move is 20 ms old and no wait was begun, so the button is not held back although the
    // cursor never arrived.
    EXPECT_FALSE(wait_for_absolute_move(f.m, down, f.t + 50ms));
    EXPECT_EQ(capture->count("button long after an absolute move, the cursor elsewhere; it goes"), 1u);
}

TEST(HidMoves, ReportsAndCarries) {
    log::ScopedCapture capture;
    Fixture f;
    ASSERT_TRUE(write_absolute_report(f.state, 1920, 0, 1920, 1080, f.t));
    // The coordinate is sent low byte first. Pixel 1920 lies one past the last column, yet the
    // result stays below the axis maximum of 32767.
    auto x = f.io.reports.back()[4] | (f.io.reports.back()[5] << 8);
    EXPECT_EQ(x, 32759);
    // A screen of zero width has no scale and is refused.
    EXPECT_FALSE(write_absolute_report(f.state, 0, 0, 0, 1080, f.t));
    // A hidden cursor: camera moves with the carry.
    f.cursor_at(500, 500, false);
    f.io.reports.clear();
    // Each move is 0.0001 * 1920 = 0.192 pixels. The sums 0.192 and 0.384 round to nothing; 0.576
    // rounds to 1 and sends the only report, leaving 0.576 - 1 = -0.424 to carry.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(hid_relative_move(f.m, in::Rel{0.0001, 0, {}, {}, {}}, f.t));
    ASSERT_EQ(f.io.reports.size(), 1u);
    EXPECT_NEAR(f.state.device.move_carry_x, -0.424, 1e-9);
    // One screen width of 70000 pixels in reports of at most 32767.
    f.m.screen = {70000, 1000};
    f.io.reports.clear();
    f.state.device.move_carry_x = 0;
    // A report's step is a signed 16-bit number, so a long move is split: 32767 + 32767 + 4466 =
    // 70000.
    ASSERT_TRUE(hid_relative_move(f.m, in::Rel{1.0, 0, {}, {}, {}}, f.t));
    std::vector<int> steps;
    for (const auto& r : f.io.reports) steps.push_back(static_cast<std::int16_t>(r[4] | (r[5] << 8)));
    EXPECT_EQ(steps, (std::vector<int>{32767, 32767, 4466}));
    // NaN must be stopped before the conversion to an integer, which is undefined for it in C++.
    EXPECT_FALSE(hid_relative_move(f.m, in::Rel{std::nan(""), 0, {}, {}, {}}, f.t));
    EXPECT_FALSE(hid_absolute_move(f.m, std::nan(""), 0, f.t));
}

}  // namespace
}  // namespace halvern::input::buttons_tests
