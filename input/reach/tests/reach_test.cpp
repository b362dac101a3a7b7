#include <gtest/gtest.h>

#include <vector>

#include "base/log/capture_sink.hpp"
#include "input/reach/reach.hpp"

namespace halvern::input {
namespace {

using std::chrono::milliseconds;

constexpr std::string_view kBlocked =
    "input reach: blocked — presses in a row did not reach the window in front (it runs as administrator, the "
    "agent does not, and the driver is not open: Windows' UIPI drops them)";

struct RunCase {
    std::vector<int> drops_ms;
    bool blocked;
    std::string within_ms;  // of the episode's line, when blocked
};

TEST(InputReachWatch, ThreeDropsWithinTwoSecondsInclusiveMakeAnEpisode) {
    const std::vector<RunCase> cases = {
        {{0, 900, 2000}, true, "2000"},
        {{0, 900, 2001}, false, ""},
        {{0, 900, 2001, 2500}, true, "1600"},
        {{0, 100}, false, ""},
    };
    for (const auto& c : cases) {
        log::ScopedCapture log;
        InputReachWatch watch;
        const base::Instant t0{};
        for (int ms : c.drops_ms) watch.watch_input_reach(PressKind::key, Landing::dropped, "admin.exe", t0 + milliseconds(ms));
        EXPECT_EQ(watch.blocked_now(), c.blocked) << c.drops_ms.size();
        const auto lines = log->find("halvern_input::reach", kBlocked);
        ASSERT_EQ(lines.size(), c.blocked ? 1U : 0U);
        if (c.blocked) {
            EXPECT_EQ(lines[0].field_text("within_ms"), c.within_ms);
            EXPECT_EQ(lines[0].field_text("foreground"), "admin.exe");
            EXPECT_EQ(lines[0].field_text("last"), "key");
            EXPECT_EQ(watch.totals().episodes, 1U);
        }
        EXPECT_EQ(watch.totals().lost, c.drops_ms.size());
    }
}

TEST(InputReachWatch, AReachedPressEndsTheRunButNotAnEpisode) {
    log::ScopedCapture log;
    InputReachWatch watch;
    const base::Instant t0{};
    watch.watch_input_reach(PressKind::button, Landing::dropped, std::nullopt, t0);
    watch.watch_input_reach(PressKind::button, Landing::dropped, std::nullopt, t0 + milliseconds(100));
    watch.watch_input_reach(PressKind::button, Landing::reached, std::nullopt, t0 + milliseconds(200));
    const auto ends = log->find("halvern_input::reach", "input reach: a press got through; the run of dropped ones ends");
    ASSERT_EQ(ends.size(), 1U);
    EXPECT_EQ(ends[0].field_text("dropped_in_a_row"), "2");
    watch.watch_input_reach(PressKind::button, Landing::dropped, std::nullopt, t0 + milliseconds(300));
    EXPECT_FALSE(watch.blocked_now());
    // Unknown presses neither build nor end a run.
    watch.watch_input_reach(PressKind::text, Landing::unknown, std::nullopt, t0 + milliseconds(350));
    watch.watch_input_reach(PressKind::button, Landing::dropped, std::nullopt, t0 + milliseconds(400));
    watch.watch_input_reach(PressKind::button, Landing::dropped, std::nullopt, t0 + milliseconds(500));
    EXPECT_TRUE(watch.blocked_now());

    // Blocked: a reached press is only counted; ten quiet seconds end it at
    // the next look, not before.
    watch.watch_input_reach(PressKind::key, Landing::reached, std::nullopt, t0 + milliseconds(600));
    watch.watch_input_reach(PressKind::key, Landing::dropped, std::nullopt, t0 + milliseconds(700));
    watch.check_reach_unblocked(t0 + milliseconds(10'699));
    EXPECT_TRUE(watch.blocked_now());
    watch.check_reach_unblocked(t0 + milliseconds(10'700));
    EXPECT_FALSE(watch.blocked_now());
    const auto over = log->find("halvern_input::reach", "input reach: no longer blocked — no press dropped for 10 s");
    ASSERT_EQ(over.size(), 1U);
    EXPECT_EQ(over[0].field_text("dropped"), "4");
    EXPECT_EQ(over[0].field_text("quiet_ms"), "10000");
    EXPECT_EQ(over[0].field_text("lasted_ms"), "10200");
    EXPECT_EQ(watch.totals().lost, 6U);
    EXPECT_EQ(watch.totals().delivered, 2U);
}

TEST(InputReachWatch, ResetEndsTheEpisodeAndKeepsTheTotals) {
    log::ScopedCapture log;
    InputReachWatch watch;
    const base::Instant t0{};
    for (int i = 0; i < 3; ++i) watch.watch_input_reach(PressKind::key, Landing::dropped, std::nullopt, t0 + milliseconds(i));
    watch.watch_input_reach(PressKind::key, Landing::reached, std::nullopt, t0 + milliseconds(5));
    watch.reset_reach_watch("last session ended", t0 + milliseconds(10));
    EXPECT_FALSE(watch.blocked_now());
    const auto over =
        log->find("halvern_input::reach", "input reach: no longer blocked — the sessions it was in are over");
    ASSERT_EQ(over.size(), 1U);
    EXPECT_EQ(over[0].field_text("why"), "last session ended");
    EXPECT_EQ(over[0].field_text("dropped"), "3");
    EXPECT_EQ(watch.totals().lost, 3U);
    EXPECT_EQ(watch.totals().delivered, 1U);
    EXPECT_EQ(watch.totals().episodes, 1U);
    // The run starts afresh: two more drops do not block.
    watch.watch_input_reach(PressKind::key, Landing::dropped, std::nullopt, t0 + milliseconds(20));
    watch.watch_input_reach(PressKind::key, Landing::dropped, std::nullopt, t0 + milliseconds(30));
    EXPECT_FALSE(watch.blocked_now());
}

TEST(InputReachWatch, TheAccountIsTraceForOnlyReachedPressesAndDebugOtherwise) {
    log::ScopedCapture log;
    InputReachWatch watch;
    const base::Instant t0{};
    watch.watch_input_reach(PressKind::key, Landing::reached, std::nullopt, t0);
    watch.watch_input_reach(PressKind::key, Landing::reached, std::nullopt, t0 + milliseconds(999));
    watch.flush_if_second(t0 + milliseconds(999));
    EXPECT_TRUE(log->find("halvern_input::reach", "input reach").empty());
    watch.watch_input_reach(PressKind::key, Landing::unknown, std::nullopt, t0 + milliseconds(1000));
    auto lines = log->find("halvern_input::reach", "input reach");
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0].level, log::Level::Trace);
    EXPECT_EQ(lines[0].field_text("reached"), "2");
    EXPECT_EQ(lines[0].field_text("why"), "second");
    watch.flush_if_second(t0 + milliseconds(2000));
    lines = log->find("halvern_input::reach", "input reach");
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[1].level, log::Level::Debug);
    EXPECT_EQ(lines[1].field_text("unknown"), "1");
    EXPECT_EQ(lines[1].field_text("window_ms"), "1000");
    // An empty window writes nothing.
    watch.flush_reach_account(t0 + milliseconds(3000), "second");
    EXPECT_EQ(log->find("halvern_input::reach", "input reach").size(), 2U);
}

}  // namespace
}  // namespace halvern::input
