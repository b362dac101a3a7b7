#include "core/session/keyframe_window/keyframe_window.hpp"

#include <gtest/gtest.h>

#include "base/log/capture_sink.hpp"

namespace halvern::core::keyframe_window {
namespace {

using namespace std::chrono_literals;
using Pending = encode::KeyframeAskSlot::Pending;

const base::Instant t0 = base::Instant{} + 100s;

Pending ask(base::Instant at, std::uint32_t n = 1) { return {at, at, n}; }

TEST(KeyframeWindow, WindowLengths) {
    struct Case {
        std::optional<std::uint32_t> rtt;
        std::uint32_t drain_kbps;
        std::uint64_t bytes, ahead;
        std::int64_t want_ms;
    };
    const Case cases[] = {
        {80, 2000, 50'000, 0, 330},      // send 200 + rtt 80 + 50
        {std::nullopt, 2000, 50'000, 0, 300},
        {3000, 2000, 50'000, 0, 2000},
        {10, 100, 1000, 0, 300},         // a drain under 120 counts as 120; still the floor
        {20, 1000, 50'000, 50'000, 870}, // what lies ahead is sent first
    };
    for (const Case& c : cases) {
        KeyframeWindow w;
        w.opened(t0, {c.bytes, false, c.rtt, c.drain_kbps, c.ahead, 0});
        EXPECT_EQ(base::to_ms(*w.window_length()), c.want_ms) << c.bytes << " rtt " << c.rtt.value_or(0);
    }
}

TEST(KeyframeWindow, RequestsInsideTheWindowAreSuppressedAndAfterItHonoured) {
    encode::PipelineCounters counters;
    KeyframeWindow w;
    EXPECT_TRUE(w.judge_request(t0, false, ask(t0), 0, counters)) << "no keyframe sent yet";
    w.opened(t0, {50'000, false, 80, 2000, 0, 0});  // 330 ms
    EXPECT_FALSE(w.judge_request(t0 + 100ms, false, ask(t0 + 100ms, 2), 0, counters));
    EXPECT_EQ(counters.viewer_keyframe_requests_suppressed.load(), 2u);
    EXPECT_TRUE(w.judge_request(t0 + 400ms, false, ask(t0 + 400ms), 0, counters));
    EXPECT_FALSE(w.judge_request(t0 + 500ms, true, ask(t0 + 500ms, 3), 0, counters)) << "rides on a forced one";
    EXPECT_EQ(w.totals().joined, 3u);
    EXPECT_EQ(w.totals().honoured, 2u);
    EXPECT_EQ(w.totals().suppressed, 2u);
}

TEST(KeyframeWindow, ReaskOrNewEpisodeAfterAHeldRequest) {
    for (auto [next, reask] : {std::pair{900ms, true}, std::pair{2000ms, false}}) {
        encode::PipelineCounters counters;
        KeyframeWindow w;
        w.opened(t0 + 9800ms, {10'000, false, std::nullopt, 2000, 0, 0});  // no round trip: 300 ms, to 10.1 s
        EXPECT_FALSE(w.judge_request(t0 + 10s, false, ask(t0 + 10s), 0, counters));
        EXPECT_TRUE(w.judge_request(t0 + 10s + next, false, ask(t0 + 10s + next), 0, counters));
        EXPECT_EQ(w.totals().after_window, reask ? 1u : 0u);
        EXPECT_EQ(w.totals().new_episodes, reask ? 0u : 1u);
    }
}

TEST(KeyframeWindow, EvidenceDistrustsTheWindow) {
    encode::PipelineCounters counters;
    // NACKs counted live since the keyframe.
    KeyframeWindow live;
    live.opened(t0, {50'000, false, 80, 2000, 0, 100});
    EXPECT_TRUE(live.judge_request(t0 + 50ms, false, ask(t0 + 50ms), 104, counters));
    EXPECT_EQ(live.totals().distrusted_live, 1u);
    EXPECT_EQ(live.totals().distrusted_honoured, 1u);

    // A lossy path distrusts the window as it opens: 300 bp over 40 packets.
    KeyframeWindow lossy;
    lossy.path_stats(t0, {1, 0, 300, 0});
    lossy.path_stats(t0 + 1s, {2, 0, 300, 10});
    lossy.opened(t0 + 1s, {46'000, false, 80, 2000, 0, 0});
    EXPECT_TRUE(lossy.distrusted());
    EXPECT_TRUE(lossy.judge_request(t0 + 1100ms, false, ask(t0 + 1100ms), 0, counters));

    // A clean path: 10 bp over 10 packets stays trusted.
    KeyframeWindow clean;
    clean.path_stats(t0, {1, 0, 10, 0});
    clean.path_stats(t0 + 1s, {2, 0, 10, 10});
    clean.opened(t0 + 1s, {11'500, false, 80, 2000, 0, 0});
    EXPECT_FALSE(clean.distrusted());

    // A drain beginning inside the window.
    KeyframeWindow drained;
    drained.opened(t0, {50'000, false, 3000, 2000, 0, 0});
    drained.evidence(t0 + 10ms, Evidence::drain);
    EXPECT_TRUE(drained.distrusted());
    // Evidence after the window ran out lets nothing go.
    KeyframeWindow late;
    late.opened(t0, {50'000, false, 80, 2000, 0, 0});
    late.evidence(t0 + 1s, Evidence::drain);
    EXPECT_FALSE(late.distrusted());
}

TEST(KeyframeWindow, IntervalNacksLeaveAnOpenWindowToTheLiveCountAndTheEndIsExclusive) {
    // Once a window exists, NACKs are judged live as requests come: an
    // interval's new NACKs (with no loss reported) distrust nothing.
    KeyframeWindow w;
    w.path_stats(t0, {1, 0, 0, 0});
    w.opened(t0, {50'000, false, 80, 2000, 0, 0});  // 330 ms
    w.path_stats(t0 + 100ms, {2, 50, 0, 10});
    EXPECT_FALSE(w.distrusted());
    EXPECT_EQ(w.totals().distrusted, 0u);

    // Evidence one millisecond before the end distrusts; at the end, the
    // window has run out.
    for (const auto& [at, distrusts] : {std::pair{329ms, true}, std::pair{330ms, false}}) {
        KeyframeWindow e;
        e.opened(t0, {50'000, false, 80, 2000, 0, 0});
        e.evidence(t0 + at, Evidence::drain);
        EXPECT_EQ(e.distrusted(), distrusts) << at.count();
    }
    // A request that left one millisecond before the end is held; one that
    // left at the end is honoured.
    for (const auto& [at, honoured] : {std::pair{329ms, false}, std::pair{330ms, true}}) {
        encode::PipelineCounters counters;
        KeyframeWindow r;
        r.opened(t0, {50'000, false, 80, 2000, 0, 0});
        EXPECT_EQ(r.judge_request(t0 + at, false, ask(t0 + at), 0, counters), honoured) << at.count();
    }
}

TEST(KeyframeWindow, AKeyframeSentIntoASilenceIsDistrustedWhenTheReceiverReportsAgain) {
    KeyframeWindow w;
    w.path_stats(t0, {1, 0, 0, 0});
    w.path_stats(t0 + 1s, {2, 0, UINT32_MAX, 30});
    w.path_stats(t0 + 2s, {3, 0, UINT32_MAX, 60});
    w.opened(t0 + 2s, {50'000, false, 3000, 2000, 0, 0});
    EXPECT_FALSE(w.distrusted());
    w.path_stats(t0 + 2500ms, {4, 0, 0, 90});
    EXPECT_TRUE(w.distrusted());
}

TEST(KeyframeWindow, SuppressedLinesAreGatedOnceASecond) {
    log::ScopedCapture logs;
    encode::PipelineCounters counters;
    KeyframeWindow w;
    w.opened(t0, {50'000, false, 3000, 2000, 0, 0});
    for (int i = 0; i < 5; ++i) (void)w.judge_request(t0 + i * 100ms, false, ask(t0 + i * 100ms), 0, counters);
    (void)w.judge_request(t0 + 1s, false, ask(t0 + 1s), 0, counters);
    const char* line =
        "viewer keyframe request not honoured: it left the viewer before the last keyframe could reach it, so that "
        "keyframe answers it (window = round trip + the keyframe's send time)";
    auto lines = logs->find(log::Level::Debug, line);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].field_text("lines_held_back"), "4");
}

}  // namespace
}  // namespace halvern::core::keyframe_window
