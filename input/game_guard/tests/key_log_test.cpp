#include <gtest/gtest.h>

#include "base/log/capture_sink.hpp"
#include "input/game_guard/key_log.hpp"

namespace halvern::input {
namespace {

using protocol::KeyOrigin;
using std::chrono::milliseconds;

constexpr std::string_view kSheet =
    "keys: presses that reached the PC — ours by name, with the modifiers down at each; every other key only counted";
constexpr std::string_view kRecent =
    "keys: the last of ours before this, oldest first, with how long before it (the viewer's own keyboard only "
    "counted)";

struct Msg {
    std::string code;
    bool down;
    KeyOrigin src;
    bool passed = true;
};

struct SheetCase {
    std::string name;
    std::vector<Msg> messages;
    std::string cells, sheet, other, dropped, repeats, ups, under_held_mod;
};

TEST(KeyLog, TheSheetNamesOursWithTheirModifiersAndCountsTheRest) {
    const auto press_release = [](std::string code, KeyOrigin src) {
        return std::vector<Msg>{{code, true, src}, {code, false, src}};
    };
    std::vector<Msg> three_a{{"ShiftLeft", true, KeyOrigin::Cell}};
    for (int i = 0; i < 3; ++i) {
        auto pr = press_release("KeyA", KeyOrigin::Cell);
        three_a.insert(three_a.end(), pr.begin(), pr.end());
    }
    std::vector<Msg> many;
    for (int i = 0; i < 25; ++i) many.push_back({"F" + std::to_string(i + 1), true, KeyOrigin::Sheet});
    const std::vector<SheetCase> cases = {
        {"own keyboard only",
         {{"KeyA", true, KeyOrigin::None}, {"KeyA", false, KeyOrigin::None}, {"KeyB", true, KeyOrigin::Other}},
         "-", "-", "2", "0", "0", "1", "0"},
        {"shift held on screen", three_a, "ShiftLeft ShiftLeft+KeyA×3", "-", "0", "0", "0", "3", "0"},
        {"physical modifier", {{"ShiftLeft", true, KeyOrigin::None}, {"KeyA", true, KeyOrigin::Sheet}}, "-",
         "mod+KeyA", "1", "0", "0", "0", "0"},
        {"too many names", many, "-",
         "F1 F2 F3 F4 F5 F6 F7 F8 F9 F10 F11 F12 F13 F14 F15 F16 F17 F18 F19 F20 F21 F22 F23 F24 +1 more", "0", "0",
         "0", "0", "0"},
        {"repeats and drops",
         {{"KeyA", true, KeyOrigin::None}, {"KeyA", true, KeyOrigin::None}, {"KeyB", true, KeyOrigin::Cell, false}},
         "-", "-", "1", "1", "1", "0", "0"},
        {"a key under a held modifier",
         {{"ControlLeft", true, KeyOrigin::Cell}, {"KeyZ", true, KeyOrigin::None}, {"KeyC", true, KeyOrigin::Cell}},
         "ControlLeft ControlLeft+KeyC", "-", "1", "0", "0", "0", "1"},
    };
    for (const auto& c : cases) {
        log::ScopedCapture log;
        KeyLog keys;
        base::Instant t{};
        for (const auto& m : c.messages) {
            keys.book(m.code, m.down, m.src, m.passed, t);
            t += milliseconds(10);
        }
        keys.flush_if_second(t + milliseconds(1000));
        const auto lines = log->find("halvern_input::key_names", kSheet);
        ASSERT_EQ(lines.size(), 1U) << c.name;
        EXPECT_EQ(lines[0].field_text("why"), "second") << c.name;
        EXPECT_EQ(lines[0].field_text("cells"), c.cells) << c.name;
        EXPECT_EQ(lines[0].field_text("sheet"), c.sheet) << c.name;
        EXPECT_EQ(lines[0].field_text("other"), c.other) << c.name;
        EXPECT_EQ(lines[0].field_text("dropped"), c.dropped) << c.name;
        EXPECT_EQ(lines[0].field_text("repeats"), c.repeats) << c.name;
        EXPECT_EQ(lines[0].field_text("ups"), c.ups) << c.name;
        EXPECT_EQ(lines[0].field_text("under_held_mod"), c.under_held_mod) << c.name;
    }
}

TEST(KeyLog, TheRecentRingKeepsTwelveOfOursAndCountsTheKeyboardBetween) {
    log::ScopedCapture log;
    KeyLog keys;
    const base::Instant t0{};
    keys.report_recent_keys("the game's window lost the front", t0);
    EXPECT_EQ(log->find("halvern_input::key_log", "keys: recorder empty: no key message this session").size(), 1U);

    keys.book("KeyQ", true, KeyOrigin::None, true, t0);
    keys.book("KeyQ", false, KeyOrigin::None, true, t0 + milliseconds(5));
    for (int i = 0; i < 13; ++i) {
        keys.book(std::string("Key") + static_cast<char>('A' + i), true, KeyOrigin::Cell, i != 12, t0 + milliseconds(10 + i));
        keys.book("KeyW", true, KeyOrigin::None, true, t0 + milliseconds(10 + i));
    }
    keys.report_recent_keys("Alt+F4 let through to the game", t0 + milliseconds(100));
    const auto lines = log->find("halvern_input::key_names", kRecent);
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0].field_text("recorded"), "12");
    const std::string text = lines[0].field_text("keys");
    EXPECT_EQ(text.substr(0, text.find(',')), "cell KeyB down -89ms");
    EXPECT_NE(text.find("cell KeyM down dropped -78ms"), std::string::npos) << text;
    // Between the oldest kept entry and now: the keyboard's messages after it.
    EXPECT_EQ(lines[0].field_text("untagged_since_oldest"), "12");
    EXPECT_EQ(lines[0].field_text("untagged_last_ms"), "78");
}

TEST(KeyLog, AFullBookLeavesAPressUnbookedAndItsNextPressIsNew) {
    log::ScopedCapture log;
    KeyLog keys;
    const base::Instant t0{};
    for (int i = 0; i < 64; ++i) keys.book("K" + std::to_string(i), true, KeyOrigin::None, true, t0);
    keys.book("KeyX", true, KeyOrigin::None, true, t0);
    EXPECT_EQ(keys.held().size(), 64U);
    EXPECT_EQ(log->find("halvern_input::key_log", "keys: the book of keys down is full: this one is not booked").size(),
              1U);
    keys.book("KeyX", true, KeyOrigin::None, true, t0);
    keys.flush_key_sheet(t0, "guard reset");
    const auto lines = log->find("halvern_input::key_names", kSheet);
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0].field_text("other"), "66");
    EXPECT_EQ(lines[0].field_text("repeats"), "0");
    EXPECT_EQ(lines[0].field_text("max_held"), "64");
}

}  // namespace
}  // namespace halvern::input
