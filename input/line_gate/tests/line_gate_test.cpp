#include <gtest/gtest.h>

#include "base/log/capture_sink.hpp"
#include "input/line_gate/line_gate.hpp"

namespace halvern::input {
namespace {

using namespace std::chrono_literals;

TEST(EventLineGate, EightAWindowThenTraceAndAFloodLine) {
    log::ScopedCapture capture;
    EventLineGate gate;
    base::Instant t0{};
    int through = 0;
    for (int i = 0; i < 12; ++i) through += gate.admit(t0 + i * 100ms, "unmapped key") ? 1 : 0;
    EXPECT_EQ(through, 8);
    EXPECT_TRUE(capture->records().empty());
    // 10 s after the window opened a new one begins, led by the flood line.
    EXPECT_TRUE(gate.admit(t0 + 10s, "unmapped key"));
    auto flood = capture->find("halvern_input::line_gate",
                               "a flood of per-event lines: these went to trace in the last window (the aggregate "
                               "lines count them)");
    ASSERT_EQ(flood.size(), 1u);
    EXPECT_EQ(flood[0].field_text("what"), "unmapped key");
    EXPECT_EQ(flood[0].field_text("unsaid"), "4");
    EXPECT_EQ(flood[0].field_text("burst"), "8");
    EXPECT_EQ(flood[0].field_text("window_s"), "10");
    // A quiet window ends without one; a clock reading earlier stays in it.
    EventLineGate quiet;
    EXPECT_TRUE(quiet.admit(t0 + 20s, "k"));
    EXPECT_TRUE(quiet.admit(t0 + 5s, "k"));
    EXPECT_TRUE(quiet.admit(t0 + 40s, "k"));
    EXPECT_EQ(capture->records().size(), 1u);
}

TEST(PathTracker, AnswersAndAtMostOneDebugLineEveryTwoSeconds) {
    log::ScopedCapture capture;
    PathTracker tracker("wheel");
    base::Instant t0{};
    EXPECT_EQ(tracker.note(InputPath::Hid, "game", std::nullopt, t0), 2);
    EXPECT_EQ(tracker.note(InputPath::Hid, "game", std::nullopt, t0 + 1ms), 0);
    EXPECT_EQ(tracker.note(InputPath::Hid, "desktop", "explorer.exe", t0 + 2ms), 1);
    EXPECT_EQ(tracker.note(InputPath::Sendinput, "desktop", std::nullopt, t0 + 3ms), 2);
    auto lines = capture->find("halvern_input::fakerinput", "wheel path changed");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].level, log::Level::Debug);
    EXPECT_EQ(lines[0].field_text("changes_since_last_line"), "0");
    EXPECT_EQ(lines[0].field("foreground"), nullptr);
    EXPECT_EQ(lines[1].level, log::Level::Trace);
    EXPECT_EQ(lines[1].field_text("foreground"), "explorer.exe");
    EXPECT_EQ(lines[2].level, log::Level::Trace);
    EXPECT_EQ(lines[2].field_text("foreground"), "-");
    EXPECT_EQ(tracker.note(InputPath::Hid, "game", "g.exe", t0 + 2s), 2);
    lines = capture->find("halvern_input::fakerinput", "wheel path changed");
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[3].level, log::Level::Debug);
    EXPECT_EQ(lines[3].field_text("changes_since_last_line"), "2");
    EXPECT_EQ(lines[3].field_text("path"), "hid");
    EXPECT_EQ(lines[3].field_text("foreground"), "g.exe");
}

}  // namespace
}  // namespace halvern::input
