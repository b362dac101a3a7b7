#include <gtest/gtest.h>

#include <vector>

#include "base/log/capture_sink.hpp"
#include "input/repeat/repeat.hpp"

namespace halvern::input {
namespace {

using namespace std::chrono_literals;

double ms_of(base::Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The worker is not started: the test runs its steps on a manual clock.
struct Fixture {
    base::ManualClock clock;
    std::vector<std::pair<std::uint16_t, bool>> presses;
    bool held = true;
    int starts = 0;
    bool start_fails = false;
    KeyRepeat repeat{[this](std::uint16_t vk, bool ext) {
                         if (held) presses.emplace_back(vk, ext);
                         return held;
                     },
                     [] { return repeat_settings_from({1, 31, {}, {}}); }, clock,
                     [this](std::string, std::function<void()>) -> base::Result<void> {
                         ++starts;
                         if (start_fails) return base::fail("Resource temporarily unavailable");
                         return {};
                     }};
    base::Instant t0 = clock.now();
};

TEST(KeyRepeatSettings, FromTheWindowsValues) {
    log::ScopedCapture capture;
    struct Row {
        RawRepeatSettings raw;
        std::int64_t delay_ms;
        double interval_ms;
    };
    const Row rows[] = {
        {{0, 0, {}, {}}, 250, 400.0},
        {{1, 31, {}, {}}, 500, 1000.0 / 30},
        {{3, 31, {}, {}}, 1000, 1000.0 / 30},
        {{7, 99, {}, {}}, 1000, 1000.0 / 30},
        {{-2, 31, {}, {}}, 500, 1000.0 / 30},
        {{std::nullopt, std::nullopt, "denied", "denied"}, 500, 1000.0 / 30},
    };
    forget_unreadable_repeat_setting_said();
    for (const auto& row : rows) {
        auto s = repeat_settings_from(row.raw);
        EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(s.delay).count(), row.delay_ms);
        EXPECT_NEAR(ms_of(s.interval), row.interval_ms, 1e-3);
    }
    // Said once for the process: the first at warn, every later one at trace.
    (void)repeat_settings_from({std::nullopt, std::nullopt, "denied", "denied"});
    const auto unreadable = capture->find("halvern_input::repeat", "keyboard repeat setting unreadable; Windows' default used");
    ASSERT_EQ(unreadable.size(), 4u);
    EXPECT_EQ(unreadable[0].field_text("setting"), "delay");
    EXPECT_EQ(unreadable[0].level, log::Level::Warn);
    EXPECT_EQ(unreadable[1].field_text("setting"), "speed");
    for (std::size_t i = 1; i < unreadable.size(); ++i) EXPECT_EQ(unreadable[i].level, log::Level::Trace);
}

TEST(KeyRepeatSettings, ReadFromThePcsKeyboardAtEachCall) {
    log::ScopedCapture capture(log::Level::Trace);
    forget_unreadable_repeat_setting_said();
    platform::SimKeyboardRepeat keyboard;
    keyboard.delay = 3;
    keyboard.speed = 0u;
    auto s = read_key_repeat_settings(&keyboard);
    EXPECT_EQ(s.delay, std::chrono::milliseconds(1000));
    EXPECT_EQ(s.interval, std::chrono::milliseconds(400));
    auto line = capture->find("halvern_input::repeat", "keyboard repeat settings");
    ASSERT_EQ(line.size(), 1u);
    EXPECT_EQ(line[0].field_text("delay_setting"), "3");
    EXPECT_EQ(line[0].field_text("speed_setting"), "0");

    // The owner changes a setting; one that cannot be read keeps its default
    // and says why, at warn the first time only.
    keyboard.delay = std::unexpected(base::Error("XkbGetAutoRepeatRate failed"));
    keyboard.speed = 15u;
    s = read_key_repeat_settings(&keyboard);
    EXPECT_EQ(keyboard.reads, 4);
    EXPECT_EQ(s.delay, std::chrono::milliseconds(500));
    EXPECT_NEAR(ms_of(s.interval), 1000.0 / (15 * 27.5 / 31 + 2.5), 1e-3);
    s = read_key_repeat_settings(nullptr);
    EXPECT_EQ(s.delay, std::chrono::milliseconds(500));
    EXPECT_NEAR(ms_of(s.interval), 1000.0 / 30, 1e-3);
    const auto unreadable = capture->find("halvern_input::repeat", "keyboard repeat setting unreadable; Windows' default used");
    ASSERT_EQ(unreadable.size(), 3u);
    EXPECT_EQ(unreadable[0].level, log::Level::Warn);
    EXPECT_EQ(unreadable[0].field_text("setting"), "delay");
    EXPECT_EQ(unreadable[0].field_text("error"), "XkbGetAutoRepeatRate failed");
    EXPECT_EQ(unreadable[1].level, log::Level::Trace);
    EXPECT_EQ(unreadable[2].field_text("setting"), "speed");
}

TEST(RepeatableKey, ModifiersAndLocksNever) {
    for (std::uint16_t vk : {0x10, 0x11, 0x12, 0x14, 0x5B, 0x5C, 0x90, 0x91, 0xA0, 0xA3, 0xA5}) {
        EXPECT_FALSE(repeatable_key(vk)) << vk;
    }
    for (std::uint16_t vk : {0x41, 0x5D, 0x26, 0x0D, 0x13, 0xB3}) EXPECT_TRUE(repeatable_key(vk)) << vk;
}

TEST(KeyRepeat, HeldKeyRepeatsAfterTheDelayAtTheRateAndStopsOnRelease) {
    log::ScopedCapture capture;
    Fixture f;
    f.repeat.repeat_key_down(0x41, false, false, f.t0);
    EXPECT_EQ(f.starts, 1);
    EXPECT_EQ(f.repeat.run_due(f.t0 + 499ms), f.t0 + 500ms);
    EXPECT_TRUE(f.presses.empty());
    auto next = f.repeat.run_due(f.t0 + 500ms);
    ASSERT_EQ(f.presses.size(), 1u);
    ASSERT_TRUE(next);
    EXPECT_NEAR(ms_of(*next - f.t0), 500 + 1000.0 / 30, 1e-3);
    (void)f.repeat.run_due(*next);
    EXPECT_EQ(f.presses.size(), 2u);
    EXPECT_EQ(capture->count("key auto-repeat started (SendInput path: Windows does not repeat injected keys)"), 1u);
    f.repeat.repeat_key_up(0x41, false, f.t0 + 600ms);
    auto stopped = capture->find(log::Level::Debug, "key auto-repeat stopped");
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_EQ(stopped[0].field_text("reason"), "key released");
    EXPECT_EQ(stopped[0].field_text("repeats"), "2");
    EXPECT_EQ(stopped[0].field_text("held_ms"), "600");
    EXPECT_EQ(f.repeat.run_due(f.t0 + 700ms), std::nullopt);
    EXPECT_FALSE(f.repeat.worker_running());
    EXPECT_EQ(capture->count("key repeat worker exits: nothing repeats"), 1u);
}

TEST(KeyRepeat, DisarmReasonsAndWhatLeavesItArmed) {
    log::ScopedCapture capture;
    Fixture f;
    auto reason_of_last = [&] {
        auto r = capture->containing("key auto-repeat disarmed before its first repeat");
        return r.empty() ? std::string() : r.back().field_text("reason");
    };
    f.repeat.repeat_key_down(0x41, false, false, f.t0);
    f.repeat.repeat_key_up(0x41, false, f.t0 + 200ms);
    EXPECT_EQ(reason_of_last(), "key released");
    EXPECT_TRUE(f.presses.empty());

    f.repeat.repeat_key_down(0x41, false, false, f.t0);
    f.repeat.repeat_key_down(0x42, false, false, f.t0 + 10ms);
    EXPECT_EQ(reason_of_last(), "another key pressed");
    f.repeat.repeat_key_up(0x41, false, f.t0 + 20ms);  // A is no longer the armed key
    EXPECT_TRUE(f.repeat.armed());
    f.repeat.repeat_key_down(0xA0, false, true, f.t0 + 30ms);  // a held Shift again
    EXPECT_TRUE(f.repeat.armed());
    EXPECT_EQ(capture->count("a held modifier pressed again: auto-repeat state unchanged"), 1u);
    f.repeat.repeat_key_down(0xA0, false, false, f.t0 + 40ms);
    EXPECT_EQ(reason_of_last(), "modifier or lock key pressed");
    EXPECT_FALSE(f.repeat.armed());

    f.repeat.repeat_key_down(0x41, false, false, f.t0);
    f.repeat.note_driver_key_press(true, true, f.t0 + 1ms);
    EXPECT_TRUE(f.repeat.armed());
    f.repeat.note_driver_key_press(false, false, f.t0 + 2ms);
    EXPECT_EQ(reason_of_last(), "a key pressed through the driver");

    f.repeat.repeat_key_down(0x41, false, false, f.t0);
    f.repeat.stop_key_repeat("release_all", f.t0 + 3ms);
    EXPECT_EQ(reason_of_last(), "release_all");

    f.repeat.repeat_key_down(0x41, false, false, f.t0);
    f.held = false;
    EXPECT_EQ(f.repeat.run_due(f.t0 + 500ms), std::nullopt);
    auto stopped = capture->find(log::Level::Debug, "key auto-repeat stopped");
    ASSERT_FALSE(stopped.empty());
    EXPECT_EQ(stopped.back().field_text("reason"), "key no longer held");
}

TEST(KeyRepeat, TheViewersOwnRepeatPostponesAndAStallSendsOnePress) {
    log::ScopedCapture capture;
    Fixture f;
    f.repeat.repeat_key_down(0x41, false, false, f.t0);
    for (int i = 1; i <= 20; ++i) {
        f.repeat.repeat_key_down(0x41, false, true, f.t0 + i * 50ms);
        (void)f.repeat.run_due(f.t0 + i * 50ms + 49ms);
    }
    EXPECT_TRUE(f.presses.empty());
    auto yields = capture->find(log::Level::Debug,
                                "the viewer repeats the held key itself: emulated repeat yields while it does");
    ASSERT_EQ(yields.size(), 1u);
    EXPECT_EQ(yields[0].field_text("emulated_so_far"), "0");
    EXPECT_EQ(capture->count("viewer's key repeat: emulated repeat postponed by the delay"), 19u);
    // One delay after the viewer's last key-down the emulation resumes.
    EXPECT_EQ(f.repeat.run_due(f.t0 + 1000ms + 499ms), f.t0 + 1500ms);
    // A long stall: exactly one press, the next one interval later.
    auto next = f.repeat.run_due(f.t0 + 60s);
    EXPECT_EQ(f.presses.size(), 1u);
    ASSERT_TRUE(next);
    EXPECT_NEAR(ms_of(*next - (f.t0 + 60s)), 1000.0 / 30, 1e-3);
}

TEST(KeyRepeat, AThreadThatDoesNotStartDisarms) {
    log::ScopedCapture capture;
    Fixture f;
    f.start_fails = true;
    f.repeat.repeat_key_down(0x41, false, false, f.t0);
    EXPECT_FALSE(f.repeat.armed());
    auto warn = capture->find(
        log::Level::Warn, "key auto-repeat unavailable: its thread did not start; the key stays held without repeating");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0].field_text("error"), "Resource temporarily unavailable");
    EXPECT_EQ(capture->containing("key auto-repeat disarmed").back().field_text("reason"),
              "worker thread did not start");
    // The next key-down tries again.
    f.start_fails = false;
    f.repeat.repeat_key_down(0x41, false, false, f.t0 + 1ms);
    EXPECT_EQ(f.starts, 2);
    EXPECT_TRUE(f.repeat.worker_running());
}

}  // namespace
}  // namespace halvern::input
