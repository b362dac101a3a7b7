#include "core/quality/bg_hold/bg_hold.hpp"

#include <gtest/gtest.h>

#include "base/log/capture_sink.hpp"

namespace halvern::core::bg_hold {
namespace {

using namespace std::chrono_literals;

struct Fixture {
    std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);
    BackgroundHold hold{"s1", flag};
    base::Instant t0 = base::Instant{} + 1000s;
};

TEST(BackgroundHold, VisibilityReportsMoveThePhase) {
    // Each row: a report (hidden or visible), the phase after it and the line.
    struct Row {
        bool hidden;
        bool begin_after;
        PhaseCode after;
        const char* text;
    };
    const Row rows[] = {
        {false, false, PhaseCode::visible, "viewer vis: already visible: nothing to do"},
        {true, false, PhaseCode::grace, "viewer vis: the grace begins; the hold follows unless the page comes back"},
        {true, false, PhaseCode::grace, "viewer vis: hidden again during the grace: changes nothing"},
        {false, false, PhaseCode::visible, "viewer vis: grace cancelled: the page came back before the hold began"},
        {true, true, PhaseCode::held, "viewer vis: the grace begins; the hold follows unless the page comes back"},
        {true, false, PhaseCode::held, "viewer vis: hidden again during the hold: changes nothing"},
        {false, false, PhaseCode::visible, "viewer vis: the hold ends: video resumes with a keyframe of the current screen"},
    };
    log::ScopedCapture logs;
    Fixture f;
    base::Instant now = f.t0;
    for (const Row& r : rows) {
        logs->clear();
        now += 1s;
        f.hold.apply_page_visibility(r.hidden, std::nullopt, now);
        if (r.begin_after) f.hold.begin_hold(now + 10s);
        EXPECT_EQ(f.hold.phase_code(), r.after) << r.text;
        EXPECT_EQ(logs->find(log::Level::Debug, r.text).size(), 1u) << r.text;
        EXPECT_EQ(f.flag->load(), r.after == PhaseCode::held);
    }
    EXPECT_EQ(f.hold.totals().vis_received, 7u);
    EXPECT_EQ(f.hold.totals().holds, 1u);
    auto ended = f.hold.take_ended_hold();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->trigger, "vis");
    EXPECT_EQ(ended->hidden_why, "-");
    EXPECT_FALSE(f.hold.take_ended_hold());
}

TEST(BackgroundHold, AHiddenPageKeepsItsFirstGraceStartAndReason) {
    Fixture f;
    f.hold.apply_page_visibility(true, "tab", f.t0);
    f.hold.apply_page_visibility(true, "minimised", f.t0 + 4s);
    f.hold.begin_hold(f.t0 + 10s);
    f.hold.resume_on_activity({"k"}, f.t0 + 15s);
    auto ended = f.hold.take_ended_hold();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->hidden_why, "tab");
    EXPECT_EQ(ended->trigger, "k");
    EXPECT_EQ(ended->why, "-");
    EXPECT_EQ(ended->held, 5s);
    EXPECT_EQ(ended->hidden, 15s);
}

TEST(BackgroundHold, ActivityDuringTheGraceTouchesNeitherFlagNorSignal) {
    log::ScopedCapture logs;
    Fixture f;
    f.hold.resume_on_activity({"m"}, f.t0);
    EXPECT_EQ(logs->find(log::Level::Trace, "hold trigger while visible: nothing to resume").size(), 1u);
    f.hold.apply_page_visibility(true, std::nullopt, f.t0);
    f.hold.resume_on_activity({"m"}, f.t0 + 2s);
    EXPECT_EQ(f.hold.phase_code(), PhaseCode::visible);
    EXPECT_FALSE(f.flag->load());
    EXPECT_FALSE(f.hold.changed().take());
    EXPECT_EQ(logs->count("background hold: grace cancelled — the viewer is active again (no hold began)"), 1u);
}

TEST(BackgroundHold, BeginOnlyFromTheGrace) {
    // Activity can end the grace between the control task's judgement and
    // its call: no hold then begins and the viewer keeps video.
    log::ScopedCapture logs;
    Fixture f;
    f.hold.apply_page_visibility(true, std::nullopt, f.t0);
    f.hold.resume_on_activity({"d"}, f.t0 + 10s);
    f.hold.begin_hold(f.t0 + 10s);
    EXPECT_FALSE(f.flag->load());
    EXPECT_EQ(f.hold.phase_code(), PhaseCode::visible);
    EXPECT_EQ(f.hold.totals().holds, 0u);
    EXPECT_EQ(logs->count("background hold not begun: the grace ended before it could"), 1u);
}

TEST(BackgroundHold, OnlyTheLatestEndedHoldIsKeptButBothCount) {
    Fixture f;
    for (int i = 0; i < 2; ++i) {
        base::Instant at = f.t0 + std::chrono::seconds(100 * i);
        f.hold.apply_page_visibility(true, std::nullopt, at);
        f.hold.begin_hold(at + 10s);
        EXPECT_TRUE(f.hold.changed().take());
        f.hold.resume_on_activity(*viewer_video_trigger("visible"), at + 10s + std::chrono::seconds(3 + i));
        EXPECT_TRUE(f.hold.changed().take());
    }
    auto ended = f.hold.take_ended_hold();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->held, 4s);
    EXPECT_EQ(ended->trigger, "vv");
    EXPECT_EQ(f.hold.totals().held_total, 7s);
    EXPECT_EQ(f.hold.totals().holds, 2u);
}

TEST(BackgroundHold, OnlyTheExactVisibleVideoReportIsActivity) {
    EXPECT_TRUE(viewer_video_trigger("visible"));
    for (auto v : {std::optional<std::string_view>{}, std::optional<std::string_view>{"hidden"},
                   std::optional<std::string_view>{"Visible"}, std::optional<std::string_view>{"visible "}}) {
        EXPECT_FALSE(viewer_video_trigger(v));
    }
}

TEST(HoldBitrateNote, StagesAndRestore) {
    log::ScopedCapture logs;
    HoldBitrateNote note;
    note.offer_again = true;
    note_hold_desired_bitrate(note, HOLD_DESIRED_KBPS);
    EXPECT_FALSE(note.offer_again);
    EXPECT_EQ(note.stage, HoldBitrateNote::Stage::none);
    EXPECT_TRUE(logs->records().empty());
    note.stage = HoldBitrateNote::Stage::asked;
    note_hold_desired_bitrate(note, HOLD_DESIRED_KBPS);
    EXPECT_EQ(note.stage, HoldBitrateNote::Stage::in_force);
    note.restore = 2500;
    note_hold_desired_bitrate(note, 1);
    EXPECT_FALSE(note.restore);
    auto back = logs->find(log::Level::Debug, "background hold over: pelago's desired bitrate is back, and its probes with it");
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].field_text("superseded"), "true");
}

}  // namespace
}  // namespace halvern::core::bg_hold
