#include "core/session/input_drain/drain.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "base/log/capture_sink.hpp"

namespace halvern::core::input_drain {
namespace {

using namespace std::chrono_literals;
namespace in = protocol::input;
using protocol::InputMessage;

const base::Instant kT0 = base::Instant{} + 1h;

protocol::ViewerVideo report(const char* visibility = "visible") {
    protocol::ViewerVideo vv;
    vv.visibility = visibility;
    return vv;
}
in::Key key(std::uint8_t d) { return in::Key{d, "KeyA", std::nullopt, std::nullopt, protocol::KeyOrigin::None}; }

struct Step {
    int at_ms;
    InputMessage message;
};

const char* const kStall =
    "input backlog: the viewer's input channel was stalled while its page was visible; presses, keys, text, wheel "
    "and moves are not injected until its reports arrive at their normal rate again (releases pass)";
const char* const kPause =
    "input channel silent, but the viewer's once-a-second report was not arriving when the silence began: taken as "
    "a pause, nothing dropped";
const char* const kOver = "input backlog over: input is injected again";

struct Session {
    log::ScopedCapture logs;
    InputDrain drain{"s1", kT0};
    std::vector<bool> dropped;

    void play(const std::vector<Step>& steps) {
        for (const auto& s : steps) {
            auto now = kT0 + std::chrono::milliseconds(s.at_ms);
            drain.check_drain_end(now);
            dropped.push_back(drain.drops(s.message, now));
        }
    }
};

TEST(InputDrain, ASilenceIsAStallOnlyWhileVisibleReportsWereArriving) {
    struct Row {
        const char* name;
        std::vector<Step> steps;
        const char* line;
        const char* silence_ms;
        const char* report_age;
    };
    const Row rows[] = {
        {"stall", {{0, report()}, {2500, in::Down{1}}}, kStall, "2500", "0"},
        {"reports had stopped", {{0, report()}, {1300, key(1)}, {2600, key(0)}, {5100, in::Down{1}}}, kPause, "2500",
         "2600"},
        {"no report ever", {{0, key(1)}, {3000, in::Down{1}}}, kPause, "3000", "none"},
        {"hidden by vis", {{0, report()}, {100, in::Visibility{true, std::nullopt}}, {2600, in::Down{1}}},
         "input channel silent while the viewer said it was hidden: not a stall, nothing dropped", "2500", nullptr},
        {"hidden by vv", {{0, report("hidden")}, {2500, in::Down{1}}},
         "input channel silent while the viewer said it was hidden: not a stall, nothing dropped", "2500", nullptr},
        {"2.4 s is no silence", {{0, report()}, {2400, in::Down{1}}}, nullptr, nullptr, nullptr},
        {"moves never end a silence", {{0, report()}, {1000, in::Move{}}, {2000, in::Rel{}}, {3000, in::Wheel{}}},
         nullptr, nullptr, nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Session run;
        run.play(row.steps);
        if (row.line == nullptr) {
            EXPECT_FALSE(run.drain.draining());
            EXPECT_TRUE(run.logs->records().empty());
            continue;
        }
        auto lines = run.logs->containing(row.line);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].field_text("silence_ms"), row.silence_ms);
        if (row.report_age) {
            EXPECT_EQ(lines[0].field_text("report_age_at_silence_ms"), row.report_age);
        }
        EXPECT_EQ(run.drain.draining(), row.line == kStall);
        if (row.line == kStall) {
            EXPECT_EQ(lines[0].field_text("first"), "d");
            EXPECT_TRUE(run.dropped.back());  // the message that ended the silence is the drain's first
        }
    }
}

TEST(InputDrain, PressesDropReleasesPassAndHowADrainEnds) {
    struct Row {
        const char* name;
        std::vector<Step> during;  // after a stall that began at 2500 ms
        int check_at_ms;
        const char* why;
        const char* lasted_ms;
    };
    std::vector<Step> backlog_reports;
    for (int t = 2510; t <= 2560; t += 10) backlog_reports.push_back({t, report()});
    backlog_reports.push_back({3260, report()});
    std::vector<Step> every_500;
    for (int t = 3000; t <= 8500; t += 500) every_500.push_back({t, report()});
    const Row rows[] = {
        {"on cadence", backlog_reports, 3260, "reports back on cadence", "760"},
        {"no report", {}, 4100, "no report", "1500"},
        {"cap", every_500, 8600, "cap", "5000"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Session run;
        std::vector<Step> steps = {{0, report()}, {2500, key(1)}, {2500, key(0)}};
        steps.insert(steps.end(), row.during.begin(), row.during.end());
        run.play(steps);
        EXPECT_EQ(run.dropped[1], true);
        EXPECT_EQ(run.dropped[2], false);
        run.drain.check_drain_end(kT0 + std::chrono::milliseconds(row.check_at_ms));
        EXPECT_FALSE(run.drain.draining());
        auto over = run.logs->containing(kOver);
        ASSERT_EQ(over.size(), 1u);
        EXPECT_EQ(over[0].field_text("why"), row.why);
        EXPECT_EQ(over[0].field_text("lasted_ms"), row.lasted_ms);
        EXPECT_EQ(over[0].field_text("key_downs"), "1");
        EXPECT_EQ(over[0].field_text("releases_passed"), "1");
        EXPECT_EQ(over[0].field_text("dropped"), "1");
    }
}

TEST(InputDrain, TheTasksEndEndsARunningDrain) {
    Session run;
    run.play({{0, report()}, {2500, in::Text{"abc", std::nullopt}}, {2600, in::Move{}}, {2700, in::Combo{"x"}}});
    EXPECT_EQ(run.dropped, (std::vector<bool>{false, true, true, true}));
    run.drain.end_drain("session ended", kT0 + 2800ms);
    auto over = run.logs->containing(kOver);
    ASSERT_EQ(over.size(), 1u);
    EXPECT_EQ(over[0].field_text("why"), "session ended");
    EXPECT_EQ(over[0].field_text("dropped"), "3");
    EXPECT_FALSE(run.drain.drops(in::Down{1}, kT0 + 2900ms));
}

}  // namespace
}  // namespace halvern::core::input_drain
