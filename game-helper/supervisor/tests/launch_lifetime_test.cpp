#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "game-helper/supervisor/launch_lifetime.hpp"
#include "game-helper/supervisor/tests/desktop_fixture.hpp"

namespace halvern::game_helper {
namespace {

using testing::DesktopFixture;

TEST(GameLaunch, StartsTheLaunchExeInItsFolder) {
    DesktopFixture f;
    launch_game(f.state, f.at(0), "the first launch this session", f.context, f.log);
    ASSERT_TRUE(f.state.launch);
    EXPECT_EQ(f.state.launch->pid, 4000u);
    EXPECT_EQ(f.desktop->done.front(), "spawn C:\\Games\\Foo\\launcher.exe in C:\\Games\\Foo");
    EXPECT_TRUE(f.logged("started launcher.exe as pid 4000 (launch 1 this session)"));
}

TEST(GameLaunch, ALaunchThatTakesTheSlotKeepsTheEarlierChildToReap) {
    DesktopFixture f;
    launch_game(f.state, f.at(0), "first", f.context, f.log);
    launch_game(f.state, f.at(60), "second", f.context, f.log);
    EXPECT_EQ(f.context.dropped_children.size(), 1u);
}

// Real children: an ended one is reaped (no zombie left behind), a running
// one is kept until it ends.
TEST(GameLaunch, DroppedChildrenAreReapedOnceTheyEnd) {
    using namespace std::chrono_literals;
    HelperContext context;
    auto ended = platform::start_process("/bin/true", {}, "/");
    auto running = platform::start_process("/bin/sleep", {"600"}, "/");
    ASSERT_TRUE(ended) << ended.error();
    ASSERT_TRUE(running) << running.error();
    const std::string ended_proc = "/proc/" + std::to_string(ended->pid());
    const auto running_pid = running->pid();
    // Its pidfd turns readable when it has ended, before anyone reaps it.
    ASSERT_EQ(platform::wait_for_process(*ended, 60s).value(), platform::WaitResult::Exited);
    ASSERT_TRUE(std::filesystem::exists(ended_proc));
    context.dropped_children.push_back(std::move(*ended));
    context.dropped_children.push_back(std::move(*running));

    reap_dropped_children(context);
    ASSERT_EQ(context.dropped_children.size(), 1u);
    EXPECT_EQ(context.dropped_children[0].pid(), running_pid);
    EXPECT_FALSE(std::filesystem::exists(ended_proc));

    ASSERT_TRUE(platform::end_process(context.dropped_children[0], 60s));
    reap_dropped_children(context);
    EXPECT_TRUE(context.dropped_children.empty());
}

TEST(GameLaunch, AMissingExeIsTheFirstFailedStartAndElevationNeedsSetup) {
    DesktopFixture missing;
    missing.desktop->spawn_failure = platform::SpawnFailure{platform::SpawnRefusal::failed, "No such file or directory (os error 2)"};
    launch_game(missing.state, missing.at(0), "why", missing.context, missing.log);
    EXPECT_EQ(missing.state.failed_starts, 1u);
    EXPECT_TRUE(missing.logged("launching C:\\Games\\Foo\\launcher.exe failed (No such file or directory (os error 2)): "
                               "failed start 1 of 3 in a row; the next launch waits 30.0 s after it"));

    DesktopFixture elevated;
    elevated.desktop->spawn_failure = platform::SpawnFailure{platform::SpawnRefusal::elevation_required, ""};
    launch_game(elevated.state, elevated.at(0), "why", elevated.context, elevated.log);
    EXPECT_EQ(elevated.state.failed_starts, 0u);
    EXPECT_TRUE(elevated.state.setup_problem);
    EXPECT_TRUE(elevated.logged("ERROR helper: launching C:\\Games\\Foo\\launcher.exe: Windows answered "
                                "ERROR_ELEVATION_REQUIRED (740)"));
}

TEST(GameLaunch, NothingIsStartedWhenTheSignalWentOff) {
    DesktopFixture f;
    f.signal_off();
    launch_game(f.state, f.at(0), "why", f.context, f.log);
    EXPECT_FALSE(f.state.launch);
    EXPECT_TRUE(f.desktop->done.empty());
}

// A launch followed through looks: (second, game pids, loader pids, window up).
struct Look {
    int at;
    std::vector<std::uint32_t> game;
    std::vector<std::uint32_t> loaders;
    bool window;
};

void follow(DesktopFixture& f, const std::vector<Look>& looks) {
    for (const auto& l : looks) {
        TickSnapshot look;
        look.game_pids = l.game;
        look.loader_pids = l.loaders;
        if (l.window) look.game_window = GameWindow{0x100, l.game.back(), false};
        follow_game_lifetime(f.state, f.at(l.at), maybe_running(look), look, f.log);
        note_window_up(f.state, f.at(l.at), look, f.log);
    }
}

TEST(GameLifetime, HowALaunchEnds) {
    struct Row {
        const char* name;
        std::vector<Look> looks;
        std::uint32_t failed_starts;  // after, with one failed start before
        const char* line;
        bool launch_exe_is_window_exe = false;
        bool from_earlier_session = false;
    };
    const Row rows[] = {
        {"window at 61 s, exit at 120 s: a normal run",
         {{1, {4000}, {4000}, false}, {5, {4000, 4001}, {4000}, false}, {61, {4001}, {}, true}, {120, {}, {}, false}},
         0, "the game exited 120.0 s after the launch, after a normal run"},
        {"window at 10 s, exit at 50 s",
         {{5, {4001}, {}, false}, {10, {4001}, {}, true}, {50, {}, {}, false}},
         2, "the game is gone 50.0 s after the launch (pid 4000; its window was up, but not at the minute's mark)"},
        {"handover 20 s after the loader went",
         {{1, {4000}, {4000}, false}, {2, {}, {}, false}, {22, {4001}, {}, false}},
         1, "the game's process came 20.0 s after the launched loader went"},
        {"nothing 30 s after the loader went",
         {{1, {4000}, {4000}, false}, {2, {}, {}, false}, {31, {}, {}, false}, {32, {}, {}, false}},
         2, "(pid 4000; its window never came; nothing of the game came within 30.0 s after its loader went)"},
        {"the window exe ran, then all went before the window",
         {{1, {4001}, {}, false}, {3, {}, {}, false}},
         2, "no wait for a handover — a process of the window exe ran since the launch: the loader had handed over"},
        {"the launch exe is the window exe: gone before the window, failed at once",
         {{2, {}, {}, false}},
         2, "no wait for a handover — the launch exe is the window exe: no loader to hand over", true},
        {"the window up at the minute's mark exactly, gone then: a normal run",
         {{5, {4001}, {}, false}, {60, {4001}, {}, true}, {60, {}, {}, false}},
         0, "the game exited 60.0 s after the launch, after a normal run"},
        {"the window up a second before the mark, gone then",
         {{5, {4001}, {}, false}, {59, {4001}, {}, true}, {59, {}, {}, false}},
         2, "the game is gone 59.0 s after the launch (pid 4000; its window was up, but not at the minute's mark)"},
        {"the loader goes twice, a loader coming between",
         {{1, {4000}, {4000}, false}, {2, {}, {}, false}, {10, {4002}, {4002}, false}, {12, {}, {}, false}},
         1, "nothing is launched meanwhile (wait 2 of this launch)"},
        {"a launch of an earlier session whose game goes",
         {{1, {4001}, {}, true}, {20, {}, {}, false}},
         1, "the game is gone 20.0 s after the helper's launch of an earlier session (pid 4000): not a failed start",
         false, true},
        {"a launch of an earlier session, the game someone else's",
         {{5, {5000}, {5000}, false}},
         1, "the game's processes (pids [5000]) are none of those the helper's launch of an earlier session (pid 4000)",
         false, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        DesktopFixture f;
        if (row.launch_exe_is_window_exe) f.state.record.window_exe = f.state.record.launch_exe;
        f.state.failed_starts = 1;
        f.state.launch = new_helper_launch(f.at(0), 4000);
        f.state.launch->from_earlier_session = row.from_earlier_session;
        follow(f, row.looks);
        EXPECT_EQ(f.state.failed_starts, row.failed_starts);
        EXPECT_TRUE(f.logged(row.line)) << f.log_text();
    }
}

TEST(GameLifetime, TheThirdFailedStartGivesUpAndTheWindowMinuteTakesTheMarkOff) {
    DesktopFixture f;
    f.state.failed_starts = 2;
    count_failed_start(f.state, f.at(0), "x", f.log);
    EXPECT_TRUE(f.state.gave_up);
    EXPECT_EQ(f.state.give_up_reason, "3 failed starts in a row");
    EXPECT_TRUE(mark_is_set(f.state.failed_launch_mark));
    count_failed_start(f.state, f.at(1), "y", f.log);
    EXPECT_TRUE(f.logged("y: failed start 4 in a row; no launches until the next session anyway (3 failed starts in a row)"));

    follow(f, {{10, {4001}, {}, true}, {69, {4001}, {}, true}});
    EXPECT_TRUE(mark_is_set(f.state.failed_launch_mark));
    follow(f, {{70, {4001}, {}, true}});
    EXPECT_FALSE(mark_is_set(f.state.failed_launch_mark));
    EXPECT_TRUE(f.logged("the game's window has been up 60.0 s on end (not launched by the helper this session: by hand, "
                         "or before it)"));
}

}  // namespace
}  // namespace halvern::game_helper
