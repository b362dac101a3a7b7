#include "core/session/viewer_report/viewer_report.hpp"

#include <gtest/gtest.h>

#include "base/log/capture_sink.hpp"

namespace halvern::core::viewer_report {
namespace {

using namespace std::chrono_literals;
using protocol::ViewerVideo;

constexpr std::string_view kTarget = "halvern_core::viewer_report";

struct Fixture {
    ViewerReportState state;
    ViewerFigures figures;
    base::Instant now = base::Instant{} + 1000s;

    ViewerReport in(ViewerVideo v, base::Duration step = 1s) {
        now += step;
        return viewer_report_in(state, now, std::move(v), "s1", figures);
    }
};

ViewerVideo engine_report(std::optional<std::string> engine, std::optional<std::string> platform) {
    ViewerVideo v;
    v.engine = std::move(engine);
    v.platform = std::move(platform);
    return v;
}

TEST(ViewerKeyframes, RequestsAreSpacedByAWholeSecond) {
    log::ScopedCapture logs;
    ViewerReportState state;
    const base::Instant t0 = base::Instant{} + 50s;
    EXPECT_TRUE(honour_viewer_keyframe_request(state, t0, std::nullopt, "s1"));
    auto first = logs->find(kTarget, "viewer asked for a keyframe over the data channel; forcing one");
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].field_text("since_last_ms"), "-");
    EXPECT_EQ(first[0].field_text("reason"), "-");

    logs->clear();
    EXPECT_FALSE(honour_viewer_keyframe_request(state, t0 + 999ms, std::string("pli"), "s1"));
    auto refused = logs->find(kTarget, "viewer keyframe request refused: too soon after the last one honoured");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].field_text("since_last_ms"), "999");
    EXPECT_EQ(refused[0].field_text("reason"), "pli");
    // An instant before the last honoured one counts as no time at all.
    EXPECT_FALSE(honour_viewer_keyframe_request(state, t0 - 5s, std::nullopt, "s1"));

    logs->clear();
    EXPECT_TRUE(honour_viewer_keyframe_request(state, t0 + 1000ms, std::nullopt, "s1"));
    auto again = logs->find(kTarget, "viewer asked for a keyframe over the data channel; forcing one");
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].field_text("refused_since"), "2");
    EXPECT_EQ(again[0].field_text("since_last_ms"), "1000");
    EXPECT_EQ(state.kf_honoured, 2u);
    EXPECT_EQ(state.kf_refused_since, 0u);
}

TEST(ViewerEngine, SettledOnceAndCorrectedOnlyByTheViewersOwnWord) {
    // Each case: the reports in order and, after each, the engine that
    // stands and the line it gives (empty: none).
    struct Step {
        std::optional<std::string> engine, platform;
        ViewerEngine stands;
        const char* line;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const char* implied = "viewer engine: implied by its Telegram platform (a viewer that predates the engine field)";
    const char* reported = "viewer engine: as the viewer reports it";
    const char* confirmed = "viewer engine confirmed by the viewer's own report";
    const char* corrected = "viewer engine corrected by the viewer's own report";
    const char* conflict = "viewer reported a different engine mid-session; the first one stands";
    const Case cases[] = {
        {"platform then confirmed then a conflict",
         {{std::nullopt, "android", ViewerEngine::chromium, implied},
          {"chromium", "android", ViewerEngine::chromium, confirmed},
          {"webkit", std::nullopt, ViewerEngine::chromium, conflict},
          {"gecko", std::nullopt, ViewerEngine::chromium, ""}}},
        {"unknown platform corrected",
         {{std::nullopt, "tdesktop", ViewerEngine::unknown, implied},
          {"gecko", std::nullopt, ViewerEngine::gecko, corrected},
          {"gecko", std::nullopt, ViewerEngine::gecko, ""}}},
        {"reported engine never changes",
         {{"webkit", "android", ViewerEngine::webkit, reported},
          {std::nullopt, "android", ViewerEngine::webkit, conflict},
          {"blink", std::nullopt, ViewerEngine::webkit, ""}}},
        {"a platform-implied engine is not corrected by another platform",
         {{std::nullopt, "ios", ViewerEngine::webkit, implied},
          {std::nullopt, "macos", ViewerEngine::webkit, ""},
          {std::nullopt, "android_x", ViewerEngine::webkit, conflict}}},
        {"neither field settles nothing", {{std::nullopt, std::nullopt, ViewerEngine::unknown, ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log::ScopedCapture logs;
        Fixture f;
        for (const Step& s : c.steps) {
            logs->clear();
            ViewerReport out = f.in(engine_report(s.engine, s.platform));
            if (!s.engine && !s.platform) {
                EXPECT_FALSE(out.engine);
                continue;
            }
            EXPECT_EQ(out.engine, s.stands);
            std::size_t engine_lines = logs->containing("engine").size();
            if (*s.line) {
                EXPECT_EQ(logs->find(kTarget, s.line).size(), 1u) << s.line;
                EXPECT_EQ(engine_lines, 1u);
            } else {
                EXPECT_EQ(engine_lines, 0u);
            }
        }
    }
}

TEST(ViewerReports, FiguresDeltasAndTheReportHandedOn) {
    log::ScopedCapture logs;
    Fixture f;
    ViewerVideo a;
    a.frames_decoded = 5200;
    a.rvfc_frames = 100;
    a.vpq_frames = 900;
    a.presented_by = "vpq";
    a.jbuf_target_ms = 700000;
    a.freeze_count = 3;
    a.freeze_ms = 40;
    ViewerReport out = f.in(a);
    EXPECT_EQ(out.jbuf_target_ms, 700000);  // passed on unchanged
    EXPECT_EQ(out.freeze_count, 3u);
    EXPECT_EQ(out.freeze_ms, 40u);
    EXPECT_EQ(f.figures.presented.load(), 900u);
    EXPECT_EQ(f.figures.frames_dropped.load(), kAbsent);
    EXPECT_EQ(f.figures.watchdog_step.load(), 0u);
    auto first = logs->find(kTarget, "viewer");
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].field_text("interval_ms"), "-");
    EXPECT_EQ(first[0].field_text("d_dec"), "-");
    EXPECT_EQ(first[0].field_text("jbuf_target_ms"), "?");
    EXPECT_EQ(logs->find(kTarget, "viewer video reports arriving").size(), 1u);

    logs->clear();
    ViewerVideo b = a;
    b.frames_decoded = 5000;  // went backwards
    b.vpq_frames = 930;
    b.rvfc_frames = 150;
    b.width = 1280;
    b.height = 720;
    b.jbuf_target_ms = 12.54;
    b.watchdog = "mystery";
    (void)f.in(b, 1500ms);
    auto second = logs->find(kTarget, "viewer");
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].field_text("interval_ms"), "1500");
    EXPECT_EQ(second[0].field_text("d_dec"), "0");
    EXPECT_EQ(second[0].field_text("d_pres"), "30");
    EXPECT_EQ(second[0].field_text("d_rvfc"), "50");
    EXPECT_EQ(second[0].field_text("res"), "1280x720");
    EXPECT_EQ(second[0].field_text("jbuf_target_ms"), "12.5");
    EXPECT_EQ(f.figures.watchdog_step.load(), 255u);
    EXPECT_EQ(f.figures.reports.load(), 2u);
    EXPECT_EQ(logs->find(kTarget, "viewer video reports arriving").size(), 0u);
}

TEST(ViewerReports, WatchdogStepsAndRecoveries) {
    // Each row: the watchdog step and recoveries of a report, and the lines
    // it gives.
    struct Row {
        std::optional<std::string> watchdog;
        std::uint64_t recoveries;
        const char* line;
        const char* from;
        bool recovery;
    };
    const char* warn = "viewer render watchdog: the viewer's picture is not reaching its screen";
    const char* info = "viewer render watchdog changed step";
    const Row rows[] = {
        {"ok", 0, info, "-", false},
        {"ok", 0, "", "", false},
        {"keyframe", 0, warn, "ok", false},
        {"reattach", 0, warn, "keyframe", false},
        {std::nullopt, 0, "", "", false},  // a report without the field counts for nothing
        {"ok", 1, info, "-", true},
        {"hidden", 1, info, "ok", false},
    };
    log::ScopedCapture logs;
    Fixture f;
    for (const Row& r : rows) {
        logs->clear();
        ViewerVideo v;
        v.watchdog = r.watchdog;
        v.recoveries = r.recoveries;
        (void)f.in(v, 2s);
        auto w = logs->find(kTarget, warn);
        auto i = logs->find(kTarget, info);
        if (*r.line) {
            auto& got = std::string_view(r.line) == warn ? w : i;
            ASSERT_EQ(got.size(), 1u) << r.line;
            EXPECT_EQ(got[0].field_text("from"), r.from);
            EXPECT_EQ(w.size() + i.size(), 1u);
        } else {
            EXPECT_EQ(w.size() + i.size(), 0u);
        }
        EXPECT_EQ(logs->containing("the frozen picture came back").size(), r.recovery ? 1u : 0u);
    }
}

TEST(ViewerReports, PageAndElementChanges) {
    log::ScopedCapture logs;
    Fixture f;
    ViewerVideo v;
    v.visibility = "visible";
    (void)f.in(v);
    EXPECT_TRUE(logs->find(kTarget, "viewer page visibility changed").empty());
    v.visibility.reset();
    v.paused = true;
    (void)f.in(v);
    auto vis = logs->find(kTarget, "viewer page visibility changed");
    ASSERT_EQ(vis.size(), 1u);
    EXPECT_EQ(vis[0].field_text("from"), "visible");
    EXPECT_EQ(vis[0].field_text("to"), "-");
    auto paused = logs->find(kTarget, "viewer video element paused state changed");
    ASSERT_EQ(paused.size(), 1u);
    EXPECT_EQ(paused[0].field_text("from"), "-");
    EXPECT_EQ(paused[0].field_text("to"), "true");
}

TEST(ViewerReports, TheViewersTextsAreLoggedAsAShortEscapedPrefix) {
    EXPECT_EQ(loggable_viewer_text("ok"), "ok");
    // 63 ASCII bytes and a two-byte character: the character does not fit.
    const std::string cut = std::string(63, 'a') + "\xc3\xa9" + "zzz";
    EXPECT_EQ(loggable_viewer_text(cut), std::string(63, 'a'));
    EXPECT_EQ(loggable_viewer_text("a\nb"), "a\\nb");

    log::ScopedCapture logs;
    Fixture f;
    ViewerVideo v;
    v.watchdog = std::string(4096, 'x');
    (void)f.in(v);
    auto lines = logs->find(kTarget, "viewer render watchdog changed step");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].field_text("to"), std::string(64, 'x'));
    // Comparisons use the whole text: a different tail is a new step.
    v.watchdog = std::string(4096, 'x') + "y";
    (void)f.in(v);
    EXPECT_EQ(logs->find(kTarget, "viewer render watchdog changed step").size(), 2u);
}

TEST(ViewerReports, AFloodOfReportsGivesBoundedLines) {
    log::ScopedCapture logs(log::Level::Info);
    Fixture f;
    for (int i = 0; i < 1000; ++i) {
        ViewerVideo v;
        v.watchdog = i % 2 ? "ok" : "stalled";
        v.recoveries = static_cast<std::uint64_t>(i);
        v.engine = i % 2 ? "webkit" : "gecko";
        (void)f.in(v, 1ms);
    }
    // One second of reports: the first of each kind of line, and no count.
    auto warns = logs->find(kTarget, "viewer render watchdog: the viewer's picture is not reaching its screen");
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(warns[0].field("suppressed"), nullptr);
    EXPECT_EQ(logs->find(kTarget, "viewer render watchdog changed step").size(), 1u);
    EXPECT_EQ(logs->containing("the frozen picture came back").size(), 1u);
    EXPECT_LE(logs->records().size(), 6u);
    EXPECT_EQ(f.state.reports, 1000u);
}

TEST(ViewerReports, DeliveryEvidenceIsPublishedOnlyWithReceivedFrames) {
    log::ScopedCapture logs;
    ViewerDelivery cells;
    ViewerVideo v;
    v.current_ms = 0;
    publish_viewer_delivery(cells, v, 5000);
    EXPECT_EQ(cells.seq.load(), 0u);
    EXPECT_EQ(logs->count("viewer report without framesReceived: no delivery evidence for drain mode in it"), 1u);
    v.frames_received = 300;
    publish_viewer_delivery(cells, v, 6000);
    EXPECT_EQ(cells.seq.load(), 1u);
    EXPECT_EQ(cells.received.load(), 300u);
    EXPECT_EQ(cells.viewer_ms_plus_one.load(), 1u);  // a clock at 0 is not "none"
    EXPECT_EQ(cells.arrival_us.load(), 6000u);
    v.current_ms.reset();
    publish_viewer_delivery(cells, v, 7000);
    EXPECT_EQ(cells.viewer_ms_plus_one.load(), 0u);
}

TEST(ViewerReports, FormatOptionalMs) {
    EXPECT_EQ(format_optional_ms(std::nullopt), "-");
    EXPECT_EQ(format_optional_ms(12.5), "12.5");
    EXPECT_EQ(format_optional_ms(0.0), "0.0");
    EXPECT_EQ(format_optional_ms(600000.0), "600000.0");
    EXPECT_EQ(format_optional_ms(600000.1), "?");
    EXPECT_EQ(format_optional_ms(-0.1), "?");
    EXPECT_EQ(format_optional_ms(std::numeric_limits<double>::quiet_NaN()), "?");
    EXPECT_EQ(format_optional_ms(std::numeric_limits<double>::infinity()), "?");
}

}  // namespace
}  // namespace halvern::core::viewer_report
