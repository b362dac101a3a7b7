#include <gtest/gtest.h>

#include "game-helper/supervisor/tests/rig.hpp"

namespace gh = halvern::game_helper;
using gh::testing::occurrences;
using gh::testing::Rig;
using namespace std::chrono_literals;

TEST(SupervisorTexts, DurationsAndExits) {
    EXPECT_EQ(gh::format_secs(2040ms), "2.0 s");
    EXPECT_EQ(gh::format_secs(30s), "30.0 s");
    EXPECT_EQ(gh::format_secs(-5s), "0.0 s");
    EXPECT_EQ(gh::format_minutes(600s), "10.0 min");
    EXPECT_EQ(gh::launch_exit_text(gh::Exited{0x80000000u}), "exited with code -2147483648");
    EXPECT_EQ(gh::launch_exit_text(gh::ExitedCodeUnknown{}), "exited, its exit code unknown");
    EXPECT_EQ(gh::pid_list_text({}), "[]");
}

TEST(SupervisorTexts, PauseAfterFailedStartsNeverUnderThirtySecondsAfterTheLaunch) {
    auto t = gh::Instant{} + 1000s;
    struct Row {
        std::uint32_t failed;
        gh::Duration pause;
    };
    for (auto row : {Row{1, 30s}, Row{2, 60s}, Row{3, 120s}, Row{4, 240s}, Row{5, 300s}, Row{40, 300s}}) {
        SCOPED_TRACE(row.failed);
        // Gone 10 s after the launch: the pause counts from when it went.
        EXPECT_EQ(gh::next_launch_due(t, t + 10s, row.failed), t + 10s + row.pause);
        // Gone long before the launch: still 30 s after the launch.
        EXPECT_EQ(gh::next_launch_due(t, t - 1000s, row.failed), t + 30s);
    }
    EXPECT_EQ(gh::describe_next_launch(t, t + 20s, t + 10s, 2),
              "launched again once it is gone, not before 50.0 s from now (the pause after 2 failed start(s) in a row: "
              "60.0 s from when it counts as gone); not pending while it waits");
    EXPECT_EQ(gh::describe_next_launch(std::nullopt, t, t, 2), "launched as soon as it is gone");
}

TEST(SupervisorTick, FirstLaunchThenTheWaitIsLoggedOnce) {
    Rig rig;
    rig.pass(true);
    ASSERT_EQ(rig.launches, std::vector<std::string>{"the first launch this session"});
    EXPECT_EQ(rig.state.state, gh::StateKind::Waiting);
    rig.take_log();
    for (int i = 0; i < 4; ++i) rig.pass(true);
    auto text = rig.take_log();
    EXPECT_EQ(occurrences(text, "the game is not running; the next launch in 29.5 s (the game is not running)"), 1u)
        << text;
    rig.pass(true, 28s);
    EXPECT_EQ(rig.launches.size(), 2u);
}

TEST(SupervisorTick, LookSortsProcessesByWhatTheirImagesAre) {
    Rig rig;
    rig.run_processes({{"Game.exe", 30, 1}, {"launcher.EXE", 20, 1}, {"game.exe", 10, 1}, {"game.exe", 5, 1},
                       {"other.exe", 3, 1}});
    rig.images = {{30, "C:/games/game.exe"}, {20, "C:\\Games\\Launcher.exe"}, {5, "D:\\Elsewhere\\game.exe"}};
    // pid 10 cannot be read: maybe the game, so nothing is launched.
    rig.pass(true);
    EXPECT_TRUE(rig.launches.empty());
    EXPECT_EQ(rig.state.unreadable_pids, std::vector<std::uint32_t>{10});
    EXPECT_EQ(rig.state.state, gh::StateKind::Launching);
    EXPECT_EQ(rig.state.reason, "the game's processes run, its window is not up yet");
    auto text = rig.take_log();
    EXPECT_NE(text.find("WARN helper: processes named like the game cannot be read (pids [10], access denied)"),
              std::string::npos)
        << text;

    std::vector<std::uint32_t> seen;
    rig.context.seams.find_game_window = [&](const gh::Record&, const std::vector<std::uint32_t>& pids,
                                             gh::WindowHandle) -> std::expected<gh::GameWindowSearch, gh::WindowsError> {
        seen = pids;
        return gh::GameWindowSearch{};
    };
    rig.run_processes({{"Game.exe", 30, 1}, {"launcher.EXE", 20, 1}, {"game.exe", 5, 1}});
    rig.pass(true);
    EXPECT_EQ(seen, (std::vector<std::uint32_t>{20, 30}));
    EXPECT_NE(rig.take_log().find("INFO helper: the unreadable processes named like the game are gone (pids [10])"),
              std::string::npos);

    // Only an unreadable one left.
    rig.run_processes({{"game.exe", 10, 1}});
    rig.pass(true);
    EXPECT_EQ(rig.state.reason, "a process named like the game cannot be read: maybe the game");
}

TEST(SupervisorTick, FailedLooksAreLoggedEveryHundredTwentyAndTheChildExitIsDropped) {
    Rig rig;
    rig.table->list_error = "process snapshot: Permission denied";
    rig.context.child = gh::HelperChild{halvern::platform::WatchedProcess(-1, 4242)};
    for (int i = 0; i < 241; ++i) rig.pass(true);
    auto text = rig.take_log();
    EXPECT_EQ(occurrences(text, "WARN helper: processes and windows not read (process snapshot: Permission denied); "
                                "nothing is done on such a tick (failure "),
              3u);
    for (auto n : {"failure 1 in a row", "failure 121 in a row", "failure 241 in a row"}) {
        EXPECT_NE(text.find(n), std::string::npos) << n;
    }
    EXPECT_EQ(text.find("the process the helper started"), std::string::npos) << "a failed look reports no exit";
    EXPECT_FALSE(rig.context.child);

    rig.state.snapshot_failures = 7;
    rig.table->list_error.reset();
    rig.context.child = gh::HelperChild{halvern::platform::WatchedProcess(-1, 4242)};
    rig.pass(true);
    text = rig.take_log();
    EXPECT_NE(text.find("INFO helper: processes and windows read again after 7 failed tries\n"), std::string::npos);
    EXPECT_NE(text.find("INFO helper: the process the helper started (pid 4242) exited with code -\n"),
              std::string::npos)
        << text;
}

TEST(SupervisorStep, PendingFollowsTheLaunchAndWarnsWhenItsPromiseGoesUnkept) {
    Rig rig;
    rig.pass(true);
    gh::HelperLaunch launch;
    launch.pid = 77;
    launch.pids = {77};
    launch.launched_at = rig.clock.now();
    rig.state.launch = launch;
    rig.take_log();
    rig.pass(true, 5s);
    EXPECT_TRUE(rig.state.launch_pending);
    EXPECT_NE(rig.take_log().find("INFO helper: launch pending on (launched pid 77 5.0 s ago, its window not up yet "
                                  "(game pids running: none yet)): the viewer is told the game is starting\n"),
              std::string::npos);

    rig.state.launch->window_was_up = true;
    rig.pass(true);
    EXPECT_FALSE(rig.state.launch_pending);
    EXPECT_NE(rig.take_log().find("launch pending off (the game's window is up, 5.5 s after the helper's launch)\n"),
              std::string::npos);

    // A pending launch promised by the hung-game handling, and then the game
    // is gone with nothing launched and nothing holding a launch back.
    rig.state.launch.reset();
    rig.state.last_launch_at.reset();
    rig.state.launch_pending = true;
    rig.state.pending_for_relaunch = true;
    rig.context.seams.launch_game = [](gh::SupervisorState&, gh::Instant, std::string_view, gh::HelperContext&,
                                       gh::HelperLog&) {};
    rig.pass(true);
    auto text = rig.take_log();
    EXPECT_NE(text.find("WARN helper: launch pending goes off without the launch it promised (the game is gone, no "
                        "launch of the helper's runs, no pause holds one (failed starts 0, last launch none)); now: no "
                        "launch of the helper's this session waits for the window"),
              std::string::npos)
        << text;
}

TEST(SupervisorStep, TheThirdFailedStartWouldGiveUpSoNothingIsPending) {
    Rig rig;
    rig.pass(true);
    auto t = rig.clock.now();
    gh::HelperLaunch launch;
    launch.pid = 12;
    launch.launched_at = t - 20s;
    rig.state.launch = launch;
    rig.state.failed_starts = 2;
    auto [gives_up, text] = gh::relaunch_outlook(rig.state, t, t);
    EXPECT_TRUE(gives_up);
    EXPECT_EQ(text, "its closing ends the helper's launch (pid 12, 20.0 s before the game went) as failed start 3 of 3 "
                    "in a row: the helper gives up then and launches nothing more this session");

    rig.state.window_gone_since = t;
    rig.state.window_gone_process_runs = true;
    rig.context.seams.watch_lost_window = [](gh::SupervisorState&, gh::Instant, const gh::TickSnapshot&, gh::HelperContext&, gh::HelperLog&) {};
    rig.run_processes({{"Game.exe", 30, 1}});
    rig.images = {{30, "C:\\Games\\Game.exe"}};
    rig.pass(true);
    EXPECT_FALSE(rig.state.launch_pending);
}

TEST(SupervisorTick, SummaryEveryFiveMinutesAndNotForAFutureMark) {
    Rig rig;
    rig.pass(true, 1s);
    rig.take_log();
    for (int i = 0; i < 599; ++i) rig.pass(true);
    EXPECT_EQ(rig.take_log().find("summary:"), std::string::npos) << "not before 300 s after the signal went on";
    rig.pass(true);
    auto text = rig.take_log();
    EXPECT_NE(text.find("INFO helper: summary: waiting for 300.0 s; game pids []; this session 0 launch(es), 0 failed "
                        "start(s) in a row; failed-launch mark not set; focus returned 0 time(s) via "
                        "SetForegroundWindow, 0 via an unassigned key and SetForegroundWindow, 0 via UI Automation, "
                        "refused 0; the game raised above windows over it 0 time(s), made always on top 0 time(s), "
                        "refused 0 (since the helper started)\n"),
              std::string::npos)
        << text;

    rig.state.summary_at = rig.clock.now() + 1000s;
    rig.pass(true, 400s);
    EXPECT_EQ(rig.take_log().find("summary:"), std::string::npos) << "a summary time in the future is not due";
}
