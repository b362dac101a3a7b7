#include "capture/session_options/session_options.hpp"

#include <gtest/gtest.h>

#include "base/log/capture_sink.hpp"

namespace halvern::capture {
namespace {

using State = OptionPresence::State;
using log::Level;

constexpr std::string_view kTarget = "halvern_capture::session_options::win";

TEST(SessionOptions, AbsenceExplanationsNameTheBuildTheHistoryAndTheLevel) {
    struct Row {
        const char* what;
        base::Result<std::uint32_t> build;
        CaptureOption option;
        Level level;
        std::string text;
    };
    const Row rows[] = {
        {"border on 19045", 19045u, CaptureOption::border, Level::Warn,
         "turning the WGC capture border off is not possible on this Windows (build 19045: IsBorderRequired is "
         "absent, it arrived in build 20348): the capture runs with the yellow border Windows draws around what is "
         "captured"},
        {"secondary windows on 22631", 22631u, CaptureOption::secondary_windows, Level::Info,
         "keeping other windows out of a window capture is not possible on this Windows (build 22631: "
         "IncludeSecondaryWindows is absent, it arrived in build 26100): WGC's default stands, and it includes no "
         "other window"},
        {"cursor on a build that has had it", 22631u, CaptureOption::cursor, Level::Warn,
         "turning cursor capture on is not possible on this Windows (build 22631: IsCursorCaptureEnabled is absent, "
         "although Windows has had it since build 19041): WGC's default stands, and it draws the cursor into the "
         "frames anyway"},
        {"cursor on an unknown build", base::fail("not Windows: Linux 6.1"), CaptureOption::cursor, Level::Info,
         "turning cursor capture on is not possible on this Windows (build unknown: not Windows: Linux 6.1: "
         "IsCursorCaptureEnabled is absent, it arrived in build 19041): WGC's default stands, and it draws the "
         "cursor into the frames anyway"},
    };
    for (const Row& row : rows) {
        log::ScopedCapture logs;
        OptionNotes notes;
        OptionList list{{row.option, {State::absent, ""}}};
        log_session_options("game window", list, row.build, 1, notes);
        log_session_options("monitor", list, row.build, 1, notes);  // once per process
        auto found = logs->find(kTarget, row.text);
        ASSERT_EQ(found.size(), 1u) << row.what;
        EXPECT_EQ(found[0].level, row.level) << row.what;
        EXPECT_EQ(found[0].field_text("option"), option_info(row.option).field);
    }
}

TEST(SessionOptions, TheDebugLineShowsEachFieldAndAnUnknownPresenceIsExplainedAtWarn) {
    log::ScopedCapture logs;
    OptionNotes notes;
    OptionList list{{CaptureOption::cursor, {State::present, ""}},
                    {CaptureOption::border, {State::unknown, "0x80004005 unspecified"}}};
    log_session_options("monitor", list, 19045u, 2, notes);
    auto line = logs->find(kTarget, "WGC session options");
    ASSERT_EQ(line.size(), 1u);
    EXPECT_EQ(line[0].field_text("build"), "19045");
    EXPECT_EQ(line[0].field_text("cursor"), "set (IsCursorCaptureEnabled = true)");
    EXPECT_EQ(line[0].field_text("border"), "default (unknown whether present: 0x80004005 unspecified)");
    EXPECT_EQ(line[0].field_text("secondary_windows"), "not used");
    EXPECT_EQ(line[0].field_text("min_update_interval"), "default (never set: pacing is ours)");
    EXPECT_EQ(logs->find(Level::Warn, "turning the WGC capture border off: whether this Windows has IsBorderRequired "
                                      "is unknown (build 19045; ApiInformation: 0x80004005 unspecified), so it is "
                                      "not set: the capture runs with the yellow border Windows draws around what is "
                                      "captured")
                  .size(),
              1u);
}

TEST(SessionOptions, ARefusedOptionIsLeftToItsDefaultOnTheNextAttempt) {
    log::ScopedCapture logs;
    OptionNotes notes;
    platform::SimCaptureSystem system;
    system.presence = {{"IsCursorCaptureEnabled", true}, {"IsBorderRequired", true}};
    std::vector<CaptureSettings> asked;
    auto started = start_with_session_options(
        "monitor", system, {CaptureOption::cursor, CaptureOption::border},
        [&](const CaptureSettings& s) -> base::Result<void> {
            asked.push_back(s);
            if (s.cursor_on) return base::fail(std::string("start: ") + std::string(platform::kCursorToggleUnsupported));
            return {};
        },
        notes);
    ASSERT_TRUE(started);
    EXPECT_EQ(*started, 2u);
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0], (CaptureSettings{true, true, false}));
    EXPECT_EQ(asked[1], (CaptureSettings{false, true, false}));
    auto warn = logs->find(kTarget,
                           "WGC capture refused an optional session setting that Windows reported present; starting "
                           "again without it");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0].field_text("left_to_default"), "cursor");
    auto lines = logs->find(kTarget, "WGC session options");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].field_text("cursor"), "default (refused at start: start: " +
                                                 std::string(platform::kCursorToggleUnsupported) + ")");
    EXPECT_TRUE(logs->containing("turning cursor capture on").empty());  // a refused option is not explained
}

TEST(SessionOptions, AFailureNamingNoSetOptionEndsTheStart) {
    OptionNotes notes;
    platform::SimCaptureSystem system;
    system.presence = {{"IsCursorCaptureEnabled", true}, {"IsBorderRequired", true}};
    struct Row {
        const char* what;
        std::string error;
    };
    const Row rows[] = {
        {"secondary windows, not asked for by a monitor", std::string(platform::kSecondaryWindowsUnsupported)},
        {"no option named", "D3D11CreateDevice failed"},
    };
    for (const Row& row : rows) {
        int calls = 0;
        auto started = start_with_session_options(
            "monitor", system, {CaptureOption::cursor, CaptureOption::border},
            [&](const CaptureSettings&) -> base::Result<void> {
                ++calls;
                return base::fail(row.error);
            },
            notes);
        ASSERT_FALSE(started) << row.what;
        EXPECT_EQ(started.error().display(), row.error);
        EXPECT_EQ(calls, 1) << row.what;
    }
    // Every option refused in turn: one attempt more than the options probed.
    system.presence["IncludeSecondaryWindows"] = true;
    int calls = 0;
    auto started = start_with_session_options(
        "game window", system, {CaptureOption::cursor, CaptureOption::border, CaptureOption::secondary_windows},
        [&](const CaptureSettings& s) -> base::Result<void> {
            ++calls;
            if (s.cursor_on) return base::fail(std::string(platform::kCursorToggleUnsupported));
            if (s.border_off) return base::fail(std::string(platform::kBorderToggleUnsupported));
            if (s.secondary_windows_off) return base::fail(std::string(platform::kSecondaryWindowsUnsupported));
            return base::fail("still refused");
        },
        notes);
    EXPECT_FALSE(started);
    EXPECT_EQ(calls, 4);
}

}  // namespace
}  // namespace halvern::capture
