#include <gtest/gtest.h>

#include "game-helper/supervisor/focus_raise.hpp"
#include "game-helper/supervisor/tests/desktop_fixture.hpp"

namespace halvern::game_helper {
namespace {

using testing::DesktopFixture;
using testing::sim_window;

// The game (pid 10, window 0x100) behind a notes window (pid 30, 0x200).
struct FocusDesk : DesktopFixture {
    FocusDesk() {
        desktop->processes[10].image = "C:\\Games\\Foo\\foo.exe";
        desktop->processes[30].image = "C:\\Tools\\notes.exe";
        desktop->processes[31].image = "C:\\Tools\\paint.exe";
        desktop->processes[20].image = "/opt/halvern/halvern_app";
        desktop->windows = {sim_window(0x200, 30, "Notes"), sim_window(0x100, 10, "FooWindow")};
        desktop->front = 0x200;
    }
    TickSnapshot look() {
        TickSnapshot l;
        l.game_pids = {10};
        l.game_window = GameWindow{0x100, 10, desktop->minimized(0x100)};
        l.front = windows_front();
        return l;
    }
    FrontKind windows_front() { return classify_front_now(); }
    FrontKind classify_front_now();
    void tick(int second) { run_focus_step(state, at(second), look(), context, log); }
};

FrontKind FocusDesk::classify_front_now() { return context.seams.classify_front({10}); }

TEST(FocusStep, RefusedTriesBackOffAndANewFrontDropsTheWait) {
    FocusDesk f;
    f.desktop->foreground_refused = true;
    const int tries[] = {0, 1, 3, 7, 15, 25, 35};
    for (int s : tries) f.tick(s);
    EXPECT_EQ(f.state.focus_refused_tries, 7u);
    EXPECT_EQ(*f.state.focus_next_try_at, f.at(45));
    f.tick(36);  // inside the wait: nothing
    EXPECT_EQ(f.state.focus_refused_tries, 7u);
    auto text = f.log_text();
    EXPECT_NE(text.find("WARN helper: focus refused (try 1, notes.exe in front)"), std::string::npos);
    EXPECT_NE(text.find("INFO helper: focus refused (try 2, notes.exe in front)"), std::string::npos);
    EXPECT_NE(text.find("UI Automation unavailable; in front: window 0x200 class Notes"), std::string::npos);
    EXPECT_NE(text.find("next try in 8.0 s"), std::string::npos);

    f.desktop->windows.insert(f.desktop->windows.begin(), sim_window(0x300, 31, "Paint"));
    f.desktop->front = 0x300;
    f.tick(37);
    EXPECT_TRUE(f.logged("another window is in front now (paint.exe): focus tries start over after 7 refused"));
    EXPECT_EQ(f.state.focus_refused_tries, 1u);
}

TEST(FocusStep, FocusComesBackByEachWay) {
    FocusDesk plain;
    plain.tick(0);
    EXPECT_EQ(plain.state.focus_set_foreground, 1u);
    EXPECT_TRUE(plain.logged("focus back on the game via SetForegroundWindow (notes.exe was in front; 0 refused tries"));

    FocusDesk keyed;
    keyed.desktop->foreground_needs_key = true;
    keyed.desktop->key_inserts = {1, 1};
    keyed.tick(0);
    EXPECT_EQ(keyed.state.focus_key_and_set_foreground, 1u);
    EXPECT_TRUE(keyed.logged("key 0xE8 sent (its release once more), SetForegroundWindow=true, in front"));

    FocusDesk uia;
    uia.desktop->foreground_refused = true;
    uia.desktop->ui_automation = true;
    uia.context.uia = std::make_shared<platform::UiAutomation>();
    uia.tick(0);
    EXPECT_EQ(uia.state.focus_uia, 1u);
}

TEST(FocusStep, AReleaseThatDidNotGoInIsOwedUntilItDoes) {
    FocusDesk f;
    f.desktop->foreground_refused = true;
    f.desktop->key_inserts = {1, 0, 0, 1};
    f.tick(0);
    EXPECT_TRUE(f.state.key_release_owed);
    EXPECT_TRUE(f.logged("key 0xE8 is down: its release did not go in"));
    send_owed_key_release(f.state, f.log);
    EXPECT_TRUE(f.state.key_release_owed);
    send_owed_key_release(f.state, f.log);
    EXPECT_FALSE(f.state.key_release_owed);
    EXPECT_TRUE(f.logged("the release of key 0xE8 went in at last"));
}

TEST(FocusStep, LeftAloneReasonsAreWrittenOnce) {
    FocusDesk f;
    f.desktop->windows.insert(f.desktop->windows.begin(), sim_window(0x400, 20, "App"));
    f.desktop->front = 0x400;
    f.tick(0);
    f.tick(1);
    auto text = f.log_text();
    auto line = std::string("focus left alone: Halvern's own window is in front (halvern_app)");
    ASSERT_NE(text.find(line), std::string::npos);
    EXPECT_EQ(text.find(line), text.rfind(line));
    EXPECT_TRUE(f.desktop->done.empty());
}

// The game in front, with windows over it.
struct RaiseDesk : FocusDesk {
    RaiseDesk() {
        desktop->windows = {sim_window(0x100, 10, "FooWindow")};
        desktop->front = 0x100;
    }
    void over(platform::WindowId id, std::uint32_t pid, platform::WindowRect r, bool topmost = false) {
        auto w = sim_window(id, pid, "Over");
        w.frame = r;
        w.topmost = topmost;
        desktop->windows.insert(desktop->windows.begin(), w);
    }
};

TEST(RaiseStep, WhatCountsOverTheGame) {
    RaiseDesk f;
    f.over(0x201, 30, {800, 0, 900, 600});  // only touches the game's edge
    f.over(0x202, 30, {0, 0, 100, 100});
    f.desktop->windows[0].click_through = true;
    f.over(0x203, 30, {0, 0, 100, 100});
    f.desktop->windows[0].cloaked = 1u;
    auto above = windows_above_game(*f.desktop, 0x100, 10, {10});
    ASSERT_TRUE(above);
    EXPECT_TRUE(above->windows.empty());
    EXPECT_EQ(describe_windows_above(*above), "nothing over the game; the game not always on top");
}

TEST(RaiseStep, ATopmostOverlayMakesTheGameTopmostAndTheSessionsEndUndoesIt) {
    RaiseDesk f;
    f.desktop->processes[40].image = "C:\\Tools\\overlay.exe";
    f.over(0x300, 40, {0, 0, 400, 300}, true);
    f.tick(0);
    ASSERT_TRUE(f.state.topmost);
    EXPECT_EQ(f.state.made_topmost, 1u);
    EXPECT_TRUE(f.logged("window 0x300 of overlay.exe (pid 40, class Over), always on top, over 120000 px (25% of the game)"));
    f.tick(1);  // the same situation: no new line
    stand_down_signal_off(f.state, f.at(5), 1, f.log);
    EXPECT_FALSE(f.state.topmost);
    EXPECT_EQ(f.desktop->done.back(), "place 0x100 notopmost");
    EXPECT_TRUE(f.logged("the game's window is not always on top any more (the app's signal is off: the session is over; "
                         "SetWindowPos HWND_NOTOPMOST, without activating it, asynchronously: ok); the helper had made it "
                         "so 5.0 s before"));
}

TEST(RaiseStep, HalvernsOwnTopmostWindowIsNotListedAndUndoesTheMark) {
    RaiseDesk f;
    f.over(0x500, 20, {0, 0, 100, 100}, true);
    f.state.topmost = TopmostMark{f.at(0), GameWindow{0x100, 10, false}, false};
    f.tick(1);
    EXPECT_FALSE(f.state.topmost);
    EXPECT_TRUE(f.logged("an always-on-top window of Halvern's own is over the game"));
}

TEST(RaiseStep, TheWalkStopsAfter1024Windows) {
    RaiseDesk f;
    for (platform::WindowId id = 0x1000; id < 0x1000 + 1025; ++id) f.over(id, 30, {0, 0, 1, 1});
    auto above = windows_above_game(*f.desktop, 0x100, 10, {10});
    ASSERT_TRUE(above);
    EXPECT_EQ(above->windows.size(), 1024u);
    EXPECT_EQ(*above->stopped_early, "more than 1024 windows above the game");
}

TEST(RaiseStep, TheUndoOverAShellWindowGoesStraightToNotTopmost) {
    RaiseDesk f;
    f.desktop->processes[50].image = "C:\\Windows\\explorer.exe";
    f.desktop->windows.push_back(sim_window(0x600, 50, "Shell_TrayWnd"));
    f.desktop->front = 0x600;
    f.state.topmost = TopmostMark{f.at(0), GameWindow{0x100, 10, false}, false};
    place_below_front(f.state, f.at(2), "the game left the front", 1, f.log);
    EXPECT_EQ(f.desktop->done.back(), "place 0x100 notopmost");
    f.desktop->windows.push_back(sim_window(0x700, 30, "Notes"));
    f.desktop->front = 0x700;
    f.state.topmost = TopmostMark{f.at(0), GameWindow{0x100, 10, false}, false};
    place_below_front(f.state, f.at(2), "the game left the front", 1, f.log);
    EXPECT_EQ(f.desktop->done.back(), "place 0x100 below 0x700");
}

}  // namespace
}  // namespace halvern::game_helper
