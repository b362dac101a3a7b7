#include <gtest/gtest.h>

#include "game-helper/supervisor/hung_closing.hpp"
#include "game-helper/supervisor/tests/desktop_fixture.hpp"

namespace halvern::game_helper {
namespace {

using testing::DesktopFixture;
using testing::sim_window;

struct HungDesk : DesktopFixture {
    HungDesk() {
        for (std::uint32_t pid : {10u, 11u}) {
            desktop->processes[pid].image = "C:\\Games\\Foo\\foo.exe";
            desktop->processes[pid].started = 1000 + pid;
        }
        desktop->windows = {sim_window(0x110, 10, "Tooltip"), sim_window(0x111, 11, "Tooltip")};
    }
    TickSnapshot look(bool window = false) {
        TickSnapshot l;
        l.game_pids = {10, 11};
        if (window) l.game_window = GameWindow{0x100, 10, false};
        return l;
    }
    void tick(int second, bool window = false) { watch_lost_window(state, at(second), look(window), context, log); }
};

TEST(LostWindow, GoneThenClosedAfter30sThenEndedAfter10sMore) {
    HungDesk f;
    f.tick(0, true);
    f.tick(1);
    EXPECT_TRUE(f.logged("the game's window is gone; the process that showed it (pid 10) runs (game pids [10, 11]): "
                         "closed as hung if the window is not back within 30.0 s"));
    f.tick(30);
    EXPECT_FALSE(f.state.hung_closing);
    f.tick(31);
    ASSERT_TRUE(f.state.hung_closing);
    EXPECT_EQ(f.desktop->done, (std::vector<std::string>{"close 0x110", "close 0x111"}));
    EXPECT_TRUE(f.logged("closing: pid 10 (C:\\Games\\Foo\\foo.exe), pid 11 (C:\\Games\\Foo\\foo.exe)"));
    EXPECT_TRUE(f.logged("closing: integrity level of pid 10: medium (0x2000); of the helper: medium (0x2000)"));

    // pid 11 reused by another program between WM_CLOSE and TerminateProcess.
    f.desktop->processes[11].started = 99;
    f.tick(41);
    EXPECT_TRUE(f.logged("pid 10 (C:\\Games\\Foo\\foo.exe): ended by TerminateProcess, exit code 1"));
    EXPECT_TRUE(f.logged("pid 11 (C:\\Games\\Foo\\foo.exe): not ended: its id is another process's now (another start time)"));
    EXPECT_EQ(f.desktop->done.back(), "terminate 10");
    EXPECT_TRUE(std::holds_alternative<Terminated>(f.state.hung_closing->phase));
}

TEST(LostWindow, TheWindowBackStopsTheCount) {
    HungDesk f;
    f.tick(0, true);
    f.tick(1);
    f.tick(21, true);
    EXPECT_TRUE(f.logged("the game's window is back after 20.0 s: not closed"));
    EXPECT_FALSE(f.state.window_gone_since);
}

TEST(HungClosing, ProcessesOfAnotherSessionAreLeftAloneAndTheClosingIsRefused) {
    HungDesk f;
    f.desktop->processes[10].session = 2;
    f.desktop->processes[11].session = 2;
    f.state.window_gone_since = f.at(0);
    f.state.window_gone_process_runs = true;
    close_hung_game(f.state, f.at(30), f.look(), f.context, f.log);
    ASSERT_TRUE(f.state.hung_closing);
    EXPECT_TRUE(std::holds_alternative<CloseRefused>(f.state.hung_closing->phase));
    EXPECT_TRUE(f.logged("closing: no process confirmed the game's; left alone: pid 10 (in another Windows session (2)), "
                         "pid 11 (in another Windows session (2))"));
    EXPECT_TRUE(f.logged("none of the game's processes was confirmed for closing"));
    EXPECT_TRUE(f.desktop->done.empty());
}

TEST(HungClosing, AllRefusedTerminationsWaitAsBefore) {
    HungDesk f;
    for (auto& [pid, p] : f.desktop->processes) p.terminate_error = platform::SystemError{5, "Access is denied."};
    f.state.window_gone_since = f.at(0);
    f.state.window_gone_process_runs = true;
    close_hung_game(f.state, f.at(30), f.look(), f.context, f.log);
    f.tick(40);
    EXPECT_TRUE(std::holds_alternative<CloseRefused>(f.state.hung_closing->phase));
    EXPECT_TRUE(f.logged("WARN helper: pid 10 (C:\\Games\\Foo\\foo.exe): not ended: Windows refused (access denied: Access "
                         "is denied. (0x80070005))"));
    EXPECT_TRUE(f.logged("the hung game could not be ended (pids [10, 11])"));
}

TEST(LostWindow, ALauncherWithNoWindowGivesUpAt600s) {
    HungDesk f;
    f.state.launch = HelperLaunch{};
    f.state.launch->launched_at = f.at(0);
    f.state.launch->pid = 12;
    TickSnapshot l;
    l.game_pids = {12};
    l.loader_pids = {12};
    for (int s : {1, 121, 600}) watch_lost_window(f.state, f.at(s), l, f.context, f.log);
    EXPECT_TRUE(f.logged("WARN helper: no game window 121.0 s after the launch, and the launch exe runs (pids [12]"));
    EXPECT_TRUE(f.state.gave_up);
    EXPECT_EQ(f.state.give_up_reason,
              "the launch exe has run 10.0 min with no game window (its launcher may be waiting for «Play»)");
}

}  // namespace
}  // namespace halvern::game_helper
