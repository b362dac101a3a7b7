#include "core/session/summary/summary.hpp"

#include <gtest/gtest.h>

#include "base/log/capture_sink.hpp"

namespace halvern::core::summary {
namespace {

using namespace std::chrono_literals;
// When each test's summary starts: far enough in for instants before it.
const base::Instant start = base::Instant{} + 1000s;

TEST(SummaryEpisodes, BrakesDrainsAndTheCap) {
    log::ScopedCapture logs;
    SummaryState s("s1", start);
    s.begin_episode(start + 1s, EpisodeKind::Brake, "loss");
    s.begin_episode(start + 3s, EpisodeKind::Brake, "no-feedback");
    s.end_episode(start + 4s, EpisodeKind::Brake);
    s.end_episode(start + 5s, EpisodeKind::Brake);  // none open: nothing
    auto e = s.episodes();
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].dur_ms, 2000u);
    EXPECT_EQ(e[1].dur_ms, 1000u);
    EXPECT_EQ(e[1].code, "no_feedback");
    EXPECT_EQ(logs->count("summary: an end with no episode of its kind open (it began before the summary could see "
                          "it): nothing to close"),
              1u);

    for (int i = 0; i < 98; ++i) s.note_episode(start + 6s, EpisodeKind::PathChange, std::nullopt);
    EXPECT_EQ(s.episodes().size(), 100u);
    s.begin_episode(start + 7s, EpisodeKind::Drain, "rtt");  // not listed
    s.note_episode(start + 8s, EpisodeKind::IceRestart, std::nullopt);
    EXPECT_EQ(s.episodes_dropped(), 2u);
    EXPECT_EQ(logs->count("summary: the episode cap is reached; the rest are counted in episodes_dropped, not listed"), 1u);
    const auto ended_before = logs->count("summary: episode ended");
    s.end_episode(start + 9s, EpisodeKind::Drain);
    EXPECT_EQ(logs->count("summary: episode ended"), ended_before) << "an unlisted drain ends silently";
}

TEST(SummaryEpisodes, CodesPassAsShortIdsOrAreLeftOut) {
    log::ScopedCapture logs;
    SummaryState s("s1", start);
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"Drain.Mode", "drain_mode"}, {"a b", "a_b"}, {"x:y", "x_y"}, {"bad/code", std::nullopt},
        {"abcdefghijklmnopqrstuvwxyz0123456", std::nullopt}};
    for (const auto& [code, want] : cases) s.note_episode(start, EpisodeKind::RungChange, code);
    auto e = s.episodes();
    ASSERT_EQ(e.size(), std::size(cases));
    for (std::size_t i = 0; i < e.size(); ++i) EXPECT_EQ(e[i].code, cases[i].second) << cases[i].first;
    EXPECT_EQ(logs->count("summary: an episode's code is not a short id; left out"), 2u);
}

TEST(SummaryLines, GapsAreClampedAndToldNowAndThen) {
    log::ScopedCapture logs;
    LineClock clock;
    clock.last_line = start;
    EXPECT_EQ(count_line_gap(clock, start + 1s, "s1"), 1000u);
    EXPECT_EQ(count_line_gap(clock, start + 11s, "s1"), 2000u);
    EXPECT_EQ(count_line_gap(clock, start + 16s, "s1"), 2000u);
    const char* clamp = "summary: pipeline lines further apart than the most one second counts (a stalled process): "
                        "each counts at most that, for the rung time and the freeze rule alike";
    ASSERT_EQ(logs->count(clamp), 1u);
    EXPECT_EQ(clock.clamped, 1u);
    EXPECT_EQ(clock.cut_ms, 3000u);
    EXPECT_EQ(line_sent_frames(10, 12), 0u);
}

TEST(SummaryLines, MotionOnRungsStillLinesNotAndTheRungCap) {
    SummaryState s("s1", start);
    s.pipeline_line(start + 1s, 1000, {4, false, false, 720, std::nullopt});
    s.pipeline_line(start + 2s, 1000, {5, false, false, 720, std::nullopt});
    s.pipeline_line(start + 3s, 1000, {30, false, true, 720, std::nullopt});
    EXPECT_EQ(s.rung_ms(), (std::map<std::uint32_t, std::uint64_t>{{720, 1000}}));
    for (std::uint32_t h = 100; h < 100 + 16; ++h) {
        s.pipeline_line(start + 4s, 500, {60, false, false, h, std::nullopt});
    }
    EXPECT_EQ(s.rung_ms().size(), 16u) << "15 new rungs fit beside 720, a 17th does not";
    EXPECT_EQ(s.rung_ms().count(115), 0u);
}

TEST(SummaryLines, FreezeIsListedPastTwoSecondsAndEndsWhenFramesShowAgain) {
    log::ScopedCapture logs;
    SummaryState s("s1", start);
    s.pipeline_line(start + 1s, 1000, {30, false, false, 720, 0});  // not armed yet
    s.pipeline_line(start + 2s, 1000, {30, false, false, 720, 20});
    for (int i = 3; i <= 5; ++i) s.pipeline_line(start + std::chrono::seconds(i), 1000, {30, false, false, 720, 0});
    s.pipeline_line(start + 6s, 1000, {30, false, false, 720, 25});
    auto e = s.episodes();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].kind, EpisodeKind::Freeze);
    EXPECT_EQ(e[0].at_ms, 2000u);
    EXPECT_EQ(e[0].dur_ms, 3000u);
    EXPECT_EQ(s.freeze_ms(), 3000u);
    auto ended = logs->find(log::Level::Debug, "summary: freeze ended");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].field_text("why"), "the viewer presented frames again");
}

TEST(SummaryBlock, Percentile) {
    std::array<std::uint64_t, encode::kEncodeHistogramBuckets> h{};
    EXPECT_FALSE(encode_ms_p95(h));
    h[28] = 100;
    EXPECT_EQ(encode_ms_p95(h), 5000.0);
    h = {};
    h[1] = 100;  // all between 1 and 2 ms: 95 % of the way in
    EXPECT_EQ(encode_ms_p95(h), 2.0);  // 1.95 ms, halves away from zero
}

TEST(SummaryBlock, ContractChecksInTheirOrder) {
    struct Case {
        std::function<void(SessionSummary&)> spoil;
        std::optional<std::string_view> path;
    };
    std::string cyrillic48, cyrillic49;
    for (int i = 0; i < 48; ++i) cyrillic48 += "ж";
    cyrillic49 = cyrillic48 + "ж";
    const Case cases[] = {
        {[](SessionSummary&) {}, std::nullopt},
        {[](SessionSummary& b) { b.rung_s = std::map<std::string, double>{{"2", 1.0}}; }, "summary.rung_s"},
        {[](SessionSummary& b) { b.freeze_s = -1; }, "summary.freeze_s"},
        {[](SessionSummary& b) { b.episodes = std::vector<transport::signaling::SummaryEpisode>(101); }, "summary.episodes"},
        {[](SessionSummary& b) { b.episodes = {{EpisodeKind::Brake, 1, 2'592'000'001, {}}}; }, "summary.episodes.at_ms"},
        {[](SessionSummary& b) { b.episodes = {{EpisodeKind::Brake, 1, {}, "a:b"}}; }, "summary.episodes.code"},
        {[](SessionSummary& b) { b.encode_ms_p95 = 60'000.1; }, "summary.encode_ms_p95"},
        {[](SessionSummary& b) { b.bytes_relay = std::uint64_t{1} << 53; }, "summary.count"},
        {[](SessionSummary& b) { b.input = transport::signaling::InputCounts{0, 0, 0, 0, std::uint64_t{1} << 53}; },
         "summary.input"},
        {[&](SessionSummary& b) { b.quality_profile = cyrillic48; }, std::nullopt},
        {[&](SessionSummary& b) { b.quality_profile = cyrillic49; }, "summary.quality_profile"},
        {[](SessionSummary& b) { b.key_verdict = "ok:strict"; }, std::nullopt},
        {[](SessionSummary& b) { b.key_detail = "Bad"; }, "summary.key_detail"},
        // The first failing check names the block.
        {[](SessionSummary& b) {
             b.freeze_s = -1;
             b.key_admit = "";
         },
         "summary.freeze_s"},
    };
    for (const Case& c : cases) {
        SessionSummary b;
        c.spoil(b);
        EXPECT_EQ(check_summary(b), c.path) << c.path.value_or("passes");
    }
}

TEST(SummaryBlock, BuiltWithOpenEpisodesAndDroppedWholeWhenRefused) {
    log::ScopedCapture logs;
    SummaryState s("s1", start);
    encode::PipelineCounters counters;
    counters.encode_time_histogram[3] = 10;
    s.begin_episode(start + 1s, EpisodeKind::Drain, "silence");
    s.pipeline_line(start + 2s, 1000, {30, false, false, 2, 5});
    s.pipeline_line(start + 3s, 1000, {30, false, false, 1080, 5});
    SessionFacts facts;
    facts.blocked_now = 3;
    facts.blocked_at_start = 5;
    auto b = s.build_block(start + 4s, counters, facts, false);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->rung_s, (std::map<std::string, double>{{"1080", 1.0}})) << "rung 2 is left out";
    EXPECT_EQ(b->freeze_s, 0.0);
    ASSERT_TRUE(b->episodes);
    EXPECT_EQ((*b->episodes)[0].dur_ms, 3000u) << "open: its length so far";
    EXPECT_EQ(b->input_blocked_n, 0u);
    EXPECT_EQ(b->encode_ms_p95, 4.0);

    s.record_access(std::string(49, 'p'), std::nullopt, std::nullopt);
    EXPECT_FALSE(s.build_block(start + 5s, counters, facts, false));
    EXPECT_FALSE(s.build_block(start + 6s, counters, facts, true));
    EXPECT_EQ(logs->find(log::Level::Warn,
                         "summary refused by the contract's checks (summary.quality_profile): the report goes without it")
                  .size(),
              1u);
    EXPECT_EQ(logs->count("summary still refused: summary.quality_profile"), 1u);
    EXPECT_EQ(logs->count("session summary: none in the final report"), 1u);
}

}  // namespace
}  // namespace halvern::core::summary
