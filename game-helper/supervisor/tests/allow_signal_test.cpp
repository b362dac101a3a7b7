#include <gtest/gtest.h>

#include "game-helper/supervisor/tests/rig.hpp"

namespace gh = halvern::game_helper;
using gh::testing::occurrences;
using gh::testing::Rig;
using namespace std::chrono_literals;

TEST(AllowSignal, ChangesAreLoggedOnceAndUnreadableTextsCount) {
    Rig rig;
    auto t = rig.clock.now();
    gh::apply_allow_change(rig.state, t, gh::AllowAbsent{}, rig.log);
    gh::apply_allow_change(rig.state, t, gh::AllowAbsent{}, rig.log);
    auto text = rig.take_log();
    EXPECT_EQ(occurrences(text, "INFO helper: the app's signal: absent (the app is not running) (was not read yet)\n"),
              1u)
        << text;
    EXPECT_EQ(occurrences(text, "\n"), 1u) << "nothing else happens";

    gh::apply_allow_change(rig.state, t, gh::AllowUnreadable{"a"}, rig.log);
    gh::apply_allow_change(rig.state, t, gh::AllowUnreadable{"a"}, rig.log);
    gh::apply_allow_change(rig.state, t, gh::AllowUnreadable{"b"}, rig.log);
    text = rig.take_log();
    EXPECT_EQ(occurrences(text, "the app's signal: unreadable (a) (was absent (the app is not running))"), 1u) << text;
    EXPECT_EQ(occurrences(text, "the app's signal: unreadable (b) (was unreadable (a))"), 1u) << text;
    EXPECT_FALSE(rig.state.allowed);
}

TEST(AllowSignal, SlowTickDropsAClosingOnlyPastTwoAndAHalfSeconds) {
    Rig rig;
    auto t0 = rig.clock.now();
    gh::apply_allow_change(rig.state, t0, gh::AllowSet{}, rig.log);
    gh::HungClosing closing;
    closing.pids = {7, 9};
    closing.began_at = t0;
    rig.state.hung_closing = closing;
    rig.take_log();

    // Exactly 2.5 s is not slow.
    gh::apply_allow_change(rig.state, t0 + 2500ms, gh::AllowSet{}, rig.log);
    EXPECT_TRUE(rig.state.hung_closing);
    EXPECT_EQ(rig.take_log(), "");

    rig.state.dirty = false;
    gh::apply_allow_change(rig.state, t0 + 2500ms + 3s, gh::AllowSet{}, rig.log);
    EXPECT_FALSE(rig.state.hung_closing);
    EXPECT_TRUE(rig.state.dirty);
    auto text = rig.take_log();
    EXPECT_NE(text.find("INFO helper: the app's signal was not read for 3.0 s (over 2.5 s: a slow tick) — the app may "
                        "have ended a session and begun another meanwhile: the closing of the hung game is dropped "
                        "(after WM_CLOSE, begun 5.5 s ago; pids [7, 9]) — counted again from its window\n"),
              std::string::npos)
        << text;

    // The same gap with nothing under way: DEBUG only.
    gh::apply_allow_change(rig.state, t0 + 9s, gh::AllowSet{}, rig.log);
    text = rig.take_log();
    EXPECT_NE(text.find("DEBUG helper: the app's signal was not read for 3.5 s (over 2.5 s: a slow tick); no count "
                        "toward closing the game runs"),
              std::string::npos)
        << text;
}

TEST(AllowSignal, SessionStartSuffixesAndTheKeptLaunch) {
    Rig rig;
    auto t = rig.clock.now();
    // A session that gave up with a mark: both suffixes, the give-up first.
    rig.state.gave_up = true;
    rig.state.failed_starts = 3;
    rig.state.launches = 3;
    rig.state.failed_launch_mark = gh::MarkSetAt{t};
    gh::HelperLaunch launch;
    launch.pid = 40;
    launch.pids = {40};
    launch.launched_at = t;
    rig.state.launch = launch;
    gh::apply_allow_change(rig.state, t, gh::AllowSet{}, rig.log);
    auto text = rig.take_log();
    EXPECT_NE(text.find("allowed: the game is launched if it is not running, and brought back to the front; the last "
                        "session's give-up is over; the failed-launch mark stays until the game runs a minute with "
                        "its window\n"),
              std::string::npos)
        << text;
    EXPECT_FALSE(rig.state.launch) << "after a give-up the launch is dropped";
    EXPECT_EQ(rig.state.failed_starts, 0u);
    EXPECT_EQ(rig.state.launches, 0u);
    EXPECT_FALSE(rig.state.gave_up);
    EXPECT_TRUE(gh::mark_is_set(rig.state.failed_launch_mark));

    // Off, then on after one failed start and a launch still waiting for
    // its window: only the failed-starts suffix, and the launch is kept.
    gh::apply_allow_change(rig.state, t + 1s, gh::AllowNotSet{}, rig.log);
    rig.state.failed_launch_mark = gh::MarkNone{};
    rig.state.failed_starts = 1;
    rig.state.launch = launch;
    rig.take_log();
    gh::apply_allow_change(rig.state, t + 2s, gh::AllowSet{}, rig.log);
    text = rig.take_log();
    EXPECT_NE(text.find("brought back to the front; the last session's failed starts are forgotten\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("the helper's launch of pid 40, 2.0 s ago, has not shown the game's window: kept for this "
                        "session while its processes (pids [40]) run"),
              std::string::npos)
        << text;
    ASSERT_TRUE(rig.state.launch);
    EXPECT_TRUE(rig.state.launch->from_earlier_session);
    EXPECT_EQ(rig.state.summary_at, t + 2s);
}

TEST(AllowSignal, OffDuringTheLaunchesReReadLaunchesNothing) {
    Rig rig;
    rig.context.seams.launch_game = [&](gh::SupervisorState& st, gh::Instant now, std::string_view why,
                                        gh::HelperContext&, gh::HelperLog& l) {
        (void)rig.allow->set(false);  // the agent resets it meanwhile
        if (!gh::recheck_allow_signal(st, now, fmt::format("launching {} ({})", st.record.launch_exe, why), l)) return;
        st.last_launch_at = now;
    };
    rig.pass(true);
    auto text = rig.take_log();
    EXPECT_FALSE(rig.state.last_launch_at);
    EXPECT_EQ(rig.state.state, gh::StateKind::Idle);
    EXPECT_EQ(rig.state.reason, "not allowed by the app: nothing is done");
    auto went = text.find("the app's signal went off during this tick (read 0.0 s ago): launching "
                          "C:\\Games\\Launcher.exe (the first launch this session) not done");
    auto change = text.find("the app's signal: not set (no session, or the settings do not allow it) (was set");
    auto stand = text.find("not allowed any more: nothing is done, the game is left as it is");
    ASSERT_NE(went, std::string::npos) << text;
    EXPECT_LT(went, change);
    EXPECT_LT(change, stand);
}
