#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/log/capture_sink.hpp"
#include "core/orchestrator/agent/agent.hpp"
#include "core/session/input_reach/input_reach.hpp"
#include "platform/testing/temp_dir.hpp"

namespace halvern::core::input_reach {
namespace {

using namespace std::chrono_literals;

struct FakeReach final : ReachSource {
    ReachState state;
    ReachState input_reach_state() override { return state; }
};

struct Fixture {
    platform::TempDir dir;
    FakeReach source;
    std::shared_ptr<agent::SharedStatus> status = std::make_shared<agent::SharedStatus>();
    std::shared_ptr<agent::SharedSettings> settings = std::make_shared<agent::SharedSettings>();
    base::ManualClock clock;
    InputReach reach{source, reach_records(status, settings), clock};
    Fixture() { settings->settings.path = dir.path() / "config.json"; }

    bool& blocked() { return status->status.input_blocked; }
    bool& highlight() { return status->status.input_not_reaching; }
    void live(std::initializer_list<const char*> ids) {
        status->status.live_sessions.clear();
        for (const char* id : ids) {
            agent::LiveSessionRow row;
            row.session_id = id;
            status->status.live_sessions.push_back(row);
        }
    }

    std::string saved() const {
        std::ifstream in(dir.path() / "config.json");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

TEST(InputReach, BlockedRunsSetTheHighlightAndTheOpenDriverClearsIt) {
    log::ScopedCapture capture;
    Fixture f;
    f.source.state = {5, 10, 1, Driver::missing, true};
    auto r = f.reach.update_input_reach("s1");
    EXPECT_TRUE(r.blocked);
    (void)f.reach.update_input_reach("s1");
    EXPECT_TRUE(f.blocked());
    EXPECT_TRUE(f.highlight());
    EXPECT_EQ(capture->count("input reach: the viewer's presses do not reach the window in front (the desktop app's "
                             "toast follows this)"),
              1u);
    auto set = capture->containing("highlight set:");
    ASSERT_EQ(set.size(), 1u);
    EXPECT_EQ(set[0].message,
              "the window's «Управление не доходит» highlight set: session s1: presses in a row did not reach a "
              "window running as administrator, and the driver is not open");
    EXPECT_NE(f.saved().find("\"input_not_reaching\": true"), std::string::npos);

    // The run ends, the driver still missing: the flag clears, the highlight stays.
    f.source.state.blocked = false;
    (void)f.reach.update_input_reach("s1");
    EXPECT_FALSE(f.blocked());
    EXPECT_TRUE(f.highlight());
    EXPECT_EQ(capture->count("input reach: the viewer's presses are no longer found dropped at the window in front "
                             "(the desktop app's toast follows this)"),
              1u);
    // A blocked run with the driver open is not blocked for the viewer.
    f.source.state = {5, 10, 1, Driver::open, true};
    EXPECT_FALSE(f.reach.update_input_reach("s1").blocked);
    EXPECT_FALSE(f.highlight());
    EXPECT_EQ(capture->count("the window's «Управление не доходит» highlight cleared: session s1: the driver is open"),
              1u);
    EXPECT_EQ(f.saved().find("\"input_not_reaching\": true"), std::string::npos);
    EXPECT_FALSE(f.settings->settings.config.input_not_reaching);
}

TEST(InputReach, SessionAccountsAndVerdicts) {
    log::ScopedCapture capture;
    struct Row {
        ReachState baseline, now;
        const char* verdict;
        bool highlight_after;
    };
    const Row rows[] = {
        {{0, 0, 0, Driver::missing, false}, {0, 3, 0, Driver::missing, false}, "got_through", false},
        {{0, 0, 0, Driver::missing, false}, {0, 2, 0, Driver::missing, false}, "too_little", true},
        {{0, 0, 0, Driver::missing, false}, {1, 50, 1, Driver::missing, false}, "blocked", true},
        {{9, 9, 9, Driver::missing, false}, {1, 1, 1, Driver::missing, false}, "too_little", true},  // clamped at 0
    };
    for (const auto& row : rows) {
        Fixture f;
        f.highlight() = true;
        f.source.state = row.now;
        int ended = 0;
        f.reach.report_session_input_reach(InputEnd{"s1", row.baseline, [] { return true; }, [&] { ++ended; }});
        EXPECT_EQ(f.highlight(), row.highlight_after) << row.verdict;
        EXPECT_EQ(ended, 1);
        auto account = capture->containing("input reach: the session's account");
        ASSERT_FALSE(account.empty());
        EXPECT_EQ(account.back().field_text("verdict"), row.verdict);
    }
    EXPECT_EQ(capture->containing("input reach: the session's account").back().field_text("delivered"), "0");
    EXPECT_EQ(capture->count("session input ended (gate closed and released, reach account, injector session ended)"),
              4u);
}

TEST(InputReach, TheLastSessionClearsTheBlockedFlagAndAClosedGateEndsNothing) {
    log::ScopedCapture capture;
    Fixture f;
    f.blocked() = true;
    f.live({"s1", "s2"});
    int ended = 0;
    f.reach.report_session_input_reach(InputEnd{"s1", {}, [] { return false; }, [&] { ++ended; }});
    EXPECT_TRUE(f.blocked());
    EXPECT_EQ(ended, 0);
    f.live({"s2"});
    f.reach.report_session_input_reach(InputEnd{"s2", {}, [] { return true; }, [&] { ++ended; }});
    EXPECT_FALSE(f.blocked());
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(capture->count("input reach: no session left, so nothing is blocked (the desktop app's toast follows "
                             "this)"),
              1u);
    // The driver seen open at a heartbeat is the one the session had.
    f.source.state = {0, 0, 0, Driver::open, false};
    (void)f.reach.update_input_reach("s3");
    f.source.state.driver = Driver::missing;
    f.reach.report_session_input_reach(InputEnd{"s3", {0, 0, 0, Driver::missing, false}, {}, {}});
    auto account = capture->containing("input reach: the session's account").back();
    EXPECT_EQ(account.field_text("driver"), "open");
    EXPECT_EQ(account.field_text("driver_now"), "missing");
}

TEST(InputReach, StaleSessionsAreForgottenAndAnUnwritableConfigWarns) {
    log::ScopedCapture capture;
    Fixture f;
    (void)f.reach.update_input_reach("old");
    f.clock.advance(600s);
    (void)f.reach.update_input_reach("new");
    auto line = capture->find(log::Level::Info,
                              "input reach: sessions whose heartbeat stopped long ago (no end was told) forgotten");
    ASSERT_EQ(line.size(), 1u);
    EXPECT_EQ(line[0].field_text("forgotten"), "1");
    EXPECT_EQ(line[0].field_text("kept"), "1");

    // A folder that is a file: no write can succeed, not even as root.
    {
        std::ofstream(f.dir.path() / "plain") << "x";
    }
    f.settings->settings.path = f.dir.path() / "plain" / "config.json";
    set_reach_highlight(f.reach.records(), true, "test", std::nullopt);
    EXPECT_TRUE(f.highlight());
    auto warn = capture->containing("highlight not saved to config.json");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0].level, log::Level::Warn);
    EXPECT_EQ(warn[0].field_text("highlight"), "true");
    // The same value again: nothing.
    set_reach_highlight(f.reach.records(), true, "test", std::nullopt);
    EXPECT_EQ(capture->containing("highlight not saved to config.json").size(), 1u);
}

}  // namespace
}  // namespace halvern::core::input_reach
