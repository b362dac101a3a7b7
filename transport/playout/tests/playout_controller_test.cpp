/*
 * Drives a PlayoutController through scripted time and checks the pair it asks for, its phase, its
 * outages and its log records. Sim owns the clock: run() steps to the next frame or whole second
 * and feeds the controller, while the tests change Sim's public fields between runs to bring in
 * loss, delay, silence or freezes. Some tests also call the controller directly at s.now. Time
 * must only move forward and the calls keep their order, since most expected values depend on
 * which second an interval fell in. The groups cover holds, outages, the pair on each frame, and
 * the cushion.
 */
#include "transport/playout/controller.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "base/log/capture_sink.hpp"

namespace halvern::transport::playout {
namespace {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

// Same text as detail::kTarget in playout_math.hpp; the find() calls that name a target look for
// records under it.
constexpr std::string_view kTarget = "halvern_transport::playout";

// A peer on a manual time line: frames every 33 ms, a statistics interval and
// a viewer report each second, unless a test drives the calls itself.
struct Sim {
    PlayoutController c;
    // The clock members below are initialised from t0, so it has to stay declared before them.
    base::Instant t0 = base::Instant{} + 1h;
    base::Instant now = t0;
    std::optional<ViewerEngine> engine;
    std::optional<double> viewer_target = 20.0;
    std::optional<Ms> rtt = 50ms;
    // False makes stats() pass no loss figure at all, which differs from a loss of 0. The round
    // trip is still passed, so a silent receiver shows only in the missing loss.
    bool receiver = true;
    float loss = 0.0f;
    // Running totals for the session, as the controller expects them: it works from their growth,
    // so report() may send the same totals each second without adding a stall.
    std::uint64_t freezes = 0;
    std::uint64_t freeze_ms = 0;
    bool reports = true;
    bool write_frames = true;
    Ms frame_every = 33ms;
    // The first frame is due at t0 itself, the first interval a second later. Frames therefore
    // fall on multiples of 33 ms: the last one before 2 s is at 1.980 s, the next at 2.013 s.
    base::Instant next_frame = t0;
    base::Instant next_second = t0 + 1s;
    PlayoutPair last;
    std::vector<PlayoutPair> pairs;

    void stats() {
        c.playout_on_stats(now, rtt, receiver ? std::optional<float>(loss) : std::nullopt, 0);
    }
    // The engine goes in before the freeze totals, so a freeze arriving in the same report is
    // judged with the engine already known.
    void report() {
        c.note_viewer_engine(now, engine, viewer_target);
        c.note_viewer_freezes(now, freezes, freeze_ms);
    }
    // Runs the time line for `d`.
    void run(base::Duration d) {
        const base::Instant end = now + d;
        while (true) {
            const base::Instant next = write_frames ? std::min(next_frame, next_second) : next_second;
            // An event exactly at `end` still runs. After run(1s) from the start, the interval of
            // 1 s has been delivered, which is why tests can check its effect straight away.
            if (next > end) break;
            now = next;
            // When a frame and a second fall on the same instant, the interval and the report go
            // first and the frame then sees their effect.
            if (next == next_second) {
                stats();
                if (reports) report();
                next_second += 1s;
            } else {
                last = c.next_playout_pair(now);
                pairs.push_back(last);
                next_frame += frame_every;
            }
        }
        now = end;
        // Matters when frames were off: without it, turning them back on would replay overdue
        // frames and set `now` back to the time of the oldest.
        if (next_frame < now) next_frame = now;
    }
    // Reports one more freeze at once, without waiting for the next second and without repeating
    // the engine.
    void freeze(std::uint64_t ms) {
        ++freezes;
        freeze_ms += ms;
        c.note_viewer_freezes(now, freezes, freeze_ms);
    }
    // A Chromium session past the first seconds of media, on a smooth path.
    static Sim smooth_chromium() {
        // 20 s is past the 15 s of media that StallGates shows a stall needs before it is counted.
        Sim s;
        s.engine = ViewerEngine::chromium;
        s.run(20s);
        return s;
    }
};

TEST(PlayoutHold, RecurringLossHoldsForOneRoundTrip) {
    struct Case {
        std::optional<Ms> rtt;
        std::uint64_t target;
    };
    // 87 ms gives a hold of 110. 240 and 250 both end at lossy_max_ms, 250. With no round trip
    // known the hold is 150.
    for (const Case k : {Case{87ms, 110}, Case{250ms, 250}, Case{240ms, 250}, Case{std::nullopt, 150}}) {
        log::ScopedCapture cap;
        Sim s;
        s.write_frames = false;
        s.reports = false;
        s.rtt = k.rtt;
        s.loss = 0.05f;
        s.run(1s);
        EXPECT_EQ(s.c.phase(), PlayoutPhase::clean) << "one lossy interval is not yet recurring loss";
        // The capture is opened afresh for each case, so the counts are per case and not running
        // totals.
        EXPECT_EQ(cap->count("a lossy report, not yet recurring loss: frames are not held (a release carries on)"), 1u);
        s.run(1s);
        EXPECT_EQ(s.c.phase(), PlayoutPhase::holding);
        EXPECT_EQ(s.c.target_min_ms(), k.target);
        const auto change = cap->find(kTarget, std::string("playout-delay changed: loss keeps recurring, so frames are "
                                                           "held for one retransmission's round trip (min ramps to "
                                                           "target_min_ms; the larger of that and a cushion that is on)"));
        ASSERT_EQ(change.size(), 1u);
        EXPECT_EQ(change[0].field_text("reason"), "loss");
        EXPECT_EQ(change[0].field_text("from_phase"), "clean");
        EXPECT_EQ(change[0].field_text("lossy_reports"), "2");
        EXPECT_EQ(change[0].field_text("engine"), "-");
        EXPECT_EQ(change[0].field_text("release"), "careful");
    }
}

// Loss while the round-trip envelope stands past the hold's ceiling is a
// queue's overflow, or its resends asked for while it drains: no hold
// covers that round trip, so it is not counted towards one. Once the
// envelope is back under the ceiling, loss that recurs is held again.
TEST(PlayoutHold, LossPastTheCeilingIsNotCountedTowardsAHold) {
    log::ScopedCapture cap;
    Sim s;
    s.write_frames = false;
    s.reports = false;
    s.loss = 0.3f;
    // The envelope jumps up with a higher round trip but falls only 20 ms a second: 5, 300, 280,
    // 260. The interval at 5 ms counts towards a hold; the next three are above 250 and do not,
    // although the last two report 100 and 10 ms.
    for (const Ms rtt : {5ms, 300ms, 100ms, 10ms}) {
        s.rtt = rtt;
        s.run(1s);
        EXPECT_EQ(s.c.phase(), PlayoutPhase::clean) << rtt.count();
    }
    EXPECT_EQ(cap->count("a lossy report while the round trip stands past the hold's ceiling: a queue's overflow, "
                         "which no hold covers, so it is not counted towards one"),
              3u);
    // The envelope of 240 is under the ceiling, so this interval counts. With the one of 1 s,
    // still inside the 10 s window, it makes the two that start a hold.
    s.run(1s);  // the envelope at 240 ms
    EXPECT_EQ(s.c.phase(), PlayoutPhase::holding);
    EXPECT_EQ(s.c.target_min_ms(), 250u);
}

TEST(PlayoutHold, EnvelopeFallsBackTwentyMillisecondsASecond) {
    Sim s;
    s.write_frames = false;
    s.reports = false;
    s.rtt = 200ms;
    s.run(1s);
    s.rtt = 100ms;
    s.run(2s);
    // 200 less two seconds at 20 ms each.
    EXPECT_EQ(s.c.rtt_envelope_rounded_ms(), 160u);
    s.run(10s);
    // Ten more seconds at that rate would pass below zero, but the fall stops at the round trip
    // being reported.
    EXPECT_EQ(s.c.rtt_envelope_rounded_ms(), 100u);
}

TEST(PlayoutHold, ReleasedWhenTheWindowEmptiesByEngine) {
    struct Case {
        std::optional<ViewerEngine> engine;
        PlayoutPhase after;
    };
    for (const Case k : {Case{std::nullopt, PlayoutPhase::releasing}, Case{ViewerEngine::unknown, PlayoutPhase::releasing},
                         Case{ViewerEngine::webkit, PlayoutPhase::releasing},
                         Case{ViewerEngine::chromium, PlayoutPhase::clean}}) {
        Sim s;
        s.engine = k.engine;
        s.loss = 0.1f;
        s.run(2s);  // lossy at 1 s and 2 s
        ASSERT_EQ(s.c.phase(), PlayoutPhase::holding);
        s.loss = 0.0f;
        s.run(9s);  // 11 s: the interval of 2 s is 9 s old
        EXPECT_EQ(s.c.phase(), PlayoutPhase::holding) << "one lossy interval still in the window keeps the hold";
        // At 12 s the interval of 2 s is exactly 10 s old, which already puts it outside window_s.
        s.run(1s);
        EXPECT_EQ(s.c.phase(), k.after);
        // A careful release aims at release_min_floor_ms, 10; Chromium goes straight to the clean
        // minimum, 0.
        EXPECT_EQ(s.c.target_min_ms(), k.after == PlayoutPhase::releasing ? 10u : 0u);
    }
}

TEST(PlayoutHold, AnUnknownEngineTurningChromiumHandsTheReleaseOver) {
    Sim s;
    s.loss = 0.1f;
    s.run(2s);
    s.loss = 0.0f;
    s.run(10s);
    ASSERT_EQ(s.c.phase(), PlayoutPhase::releasing);
    s.run(200ms);
    s.engine = ViewerEngine::chromium;
    // The report alone has to switch the phase: no statistics interval runs between the new engine
    // and the checks.
    s.report();
    EXPECT_EQ(s.c.phase(), PlayoutPhase::clean);
    EXPECT_EQ(s.c.target_min_ms(), 0u);
    // The target is 0 at once but the delay is still ramping down, so the minimum sent is above 0
    // with the maximum pinned to it.
    const PlayoutPair p = s.c.next_playout_pair(s.now + 33ms);
    EXPECT_TRUE(p.min_ms == p.max_ms || p == (PlayoutPair{0, 50})) << p.min_ms << "," << p.max_ms;
    EXPECT_GT(p.min_ms, 0u);
}

TEST(PlayoutOutage, BacklogAndSilenceOpenOutages) {
    struct Case {
        const char* name;
        Ms rtt;
        bool receiver;
        bool frames;
        std::optional<OutageSign::Kind> outage;
    };
    // 2000 ms is the first round trip taken as a backlog. Silence needs two intervals without a
    // receiver report, and frames being written meanwhile; with nothing sent, no answer is no
    // sign.
    for (const Case k : {Case{"rtt 2000", 2000ms, true, true, OutageSign::Kind::backlog},
                         Case{"rtt 1999", 1999ms, true, true, std::nullopt},
                         Case{"silent with frames", 50ms, false, true, OutageSign::Kind::silence},
                         Case{"silent without frames", 50ms, false, false, std::nullopt}}) {
        Sim s;
        s.reports = false;
        s.write_frames = k.frames;
        s.rtt = k.rtt;
        s.receiver = k.receiver;
        s.run(1s);
        if (!k.receiver) {
            EXPECT_FALSE(s.c.outage_first_sign()) << k.name << ": one silent interval is not an outage";
        }
        s.run(1s);
        EXPECT_EQ(s.c.outage_first_sign(), k.outage) << k.name;
    }
}

TEST(PlayoutOutage, EndsOnlyWhenReceiverViewerAndMediaAreBackAndSettled) {
    log::ScopedCapture cap;
    Sim s;
    s.engine = ViewerEngine::chromium;
    s.run(3s);
    s.rtt = 2500ms;
    s.run(1s);  // 4 s: backlog
    ASSERT_EQ(s.c.outage_first_sign(), OutageSign::Kind::backlog);
    s.rtt = 50ms;
    s.run(4s);  // 8 s: receiver and viewer back, 4 s since the sign
    EXPECT_TRUE(s.c.outage_first_sign());
    // The settle time counts from the last sign, at 4 s, and is met at exactly kSettleMs, 5000 ms.
    s.run(1s);  // 9 s: 5 s since the sign
    EXPECT_FALSE(s.c.outage_first_sign());
    EXPECT_EQ(cap->count("playout: the outage is over (no cushion on to re-arm)"), 1u);

    // A new sign restarts the wait; without media the outage stays open.
    Sim q;
    q.engine = ViewerEngine::chromium;
    q.run(3s);
    q.rtt = 2500ms;
    q.run(1s);  // 4 s
    q.rtt = 50ms;
    q.run(2s);
    q.rtt = 2500ms;
    q.run(1s);  // 7 s: the outage goes on
    q.rtt = 50ms;
    q.run(4s);  // 11 s
    // 7 s since the first sign but only 4 s since the second, at 7 s, so the wait is not over.
    EXPECT_TRUE(q.c.outage_first_sign());
    q.write_frames = false;
    q.run(2s);  // 13 s: settled, but no frame within 500 ms
    EXPECT_TRUE(q.c.outage_first_sign());
    q.write_frames = true;
    q.next_frame = q.now;
    // Frames resume at 13 s, so the interval at 14 s finds recent media and closes the outage.
    q.run(1s);
    EXPECT_FALSE(q.c.outage_first_sign());
}

TEST(PlayoutOutage, FreezeCountersThatGoBackwardsAreANewBase) {
    Sim s = Sim::smooth_chromium();
    s.freezes = 5;
    s.freeze_ms = 400;
    s.report();  // the counters so far were zero: this growth counts as one stall
    // Five freezes in one report make one stall. Their 400 ms is not judged as a single freeze,
    // which StallGates shows would be too long to count from 287 ms on.
    ASSERT_EQ(s.c.count_recent_stalls(s.now), 1u);
    s.freezes = 3;
    s.freeze_ms = 50;
    s.report();
    EXPECT_EQ(s.c.count_recent_stalls(s.now), 1u) << "counters that fell count nothing";
    s.freezes = 4;
    s.freeze_ms = 90;
    s.report();
    // Growth is measured from the lowered totals, 3 and 50 ms: one freeze of 40 ms, a second
    // stall.
    EXPECT_EQ(s.c.count_recent_stalls(s.now), 2u);
}

TEST(PlayoutOutage, APathChangeForgetsTheRoundTrip) {
    {
        log::ScopedCapture cap;
        PlayoutController c;
        // With no round trip known yet there is nothing to forget, so the call leaves no record.
        c.forget_round_trip("path");
        EXPECT_TRUE(cap->records().empty());
    }
    log::ScopedCapture cap;
    Sim s;
    s.reports = false;
    s.write_frames = false;
    s.rtt = 80ms;
    s.loss = 0.1f;
    s.run(2s);
    ASSERT_EQ(s.c.target_min_ms(), 110u);
    s.c.forget_round_trip("new pair");
    EXPECT_EQ(cap->count("playout: the path changed, so its round trip is forgotten; the next receiver report sizes "
                         "the hold"),
              1u);
    EXPECT_EQ(s.c.target_min_ms(), 110u) << "the hold keeps its target until the next interval";
    s.rtt.reset();
    s.run(1s);
    // The interval brings no round trip, so the hold takes the same 150 as one started without
    // any.
    EXPECT_EQ(s.c.target_min_ms(), 150u);
}

TEST(PlayoutPair, FirstFrameAndWriteGaps) {
    PlayoutController c;
    const base::Instant t = base::Instant{} + 1h;
    // The first frame has no earlier one to measure from, so it gets the clean pair and records no
    // gap.
    EXPECT_EQ(c.next_playout_pair(t), (PlayoutPair{0, 50}));
    EXPECT_FALSE(c.largest_write_gap(t));
    (void)c.next_playout_pair(t + 132ms);
    EXPECT_FALSE(c.largest_write_gap(t + 132ms)) << "132 ms is not recorded";
    (void)c.next_playout_pair(t + 265ms);
    EXPECT_EQ(c.largest_write_gap(t + 265ms), 133u);
    // A gap's age counts from the frame that ended it, and asking for the largest gap does not
    // itself count as a frame.
    EXPECT_EQ(c.largest_write_gap(t + 265ms + 2500ms), 133u);
    EXPECT_FALSE(c.largest_write_gap(t + 265ms + 2501ms)) << "older than 2.5 s";
}

TEST(PlayoutPair, HoldRampsUpAtOneHundredMillisecondsASecond) {
    log::ScopedCapture cap;
    Sim s;
    s.reports = false;
    s.rtt = 80ms;  // hold at 110
    s.loss = 0.1f;
    s.run(2s + 1ms);
    ASSERT_EQ(s.c.phase(), PlayoutPhase::holding);
    s.pairs.clear();
    s.run(1200ms);
    // Guards the fixed indexes below, up to 33; the 1.2 s run writes 37 frames.
    ASSERT_GE(s.pairs.size(), 34u);
    // Frames at 2.013 s, 2.046 s, …: the min rises 3.3 ms a frame.
    EXPECT_EQ(s.pairs[0], (PlayoutPair{0, 50}));
    // Counted from the frame at 1.980 s, entry n has risen (n + 1) × 3.3 ms, and the pair moves in
    // tens. Entry 1 is at 6.6 and still shows 0, entry 2 at 9.9 shows 10, entry 32 at 108.9 shows
    // 100, and entry 33 would pass 110 and stops there.
    EXPECT_EQ(s.pairs[1], (PlayoutPair{0, 50}));
    EXPECT_EQ(s.pairs[2], (PlayoutPair{10, 10}));
    EXPECT_EQ(s.pairs[5], (PlayoutPair{20, 20}));
    EXPECT_EQ(s.pairs[32], (PlayoutPair{100, 100}));
    EXPECT_EQ(s.pairs[33], (PlayoutPair{110, 110}));
    EXPECT_EQ(s.pairs.back(), (PlayoutPair{110, 110}));
    EXPECT_EQ(cap->count("playout-delay ramp reached its target"), 1u);
}

TEST(PlayoutPair, ChromiumComesDownFastToTheCleanPair) {
    Sim s;
    s.engine = ViewerEngine::chromium;
    s.rtt = 80ms;
    s.loss = 0.1f;
    s.run(2s);
    s.loss = 0.0f;
    s.run(9s);
    ASSERT_EQ(s.last, (PlayoutPair{110, 110}));
    // The extra millisecond puts the start of the cleared list just after the interval of 12 s
    // that releases the hold.
    s.run(1s + 1ms);
    ASSERT_EQ(s.c.phase(), PlayoutPhase::clean);
    s.pairs.clear();
    s.run(1100ms);
    EXPECT_EQ(s.pairs.front(), (PlayoutPair{100, 100}));
    // From 110 to the clean pair within 1.1 s; the careful release, at 25 ms a second, takes 4 s
    // to bring 110 down to 10.
    EXPECT_EQ(s.pairs.back(), (PlayoutPair{0, 50}));
}

TEST(PlayoutPair, CarefulReleaseFollowsTheViewerAndParks) {
    log::ScopedCapture cap;
    Sim s;
    s.engine = ViewerEngine::webkit;
    s.viewer_target = 40.0;  // goal 90
    s.rtt = 80ms;
    s.loss = 0.1f;
    s.run(2s);
    s.loss = 0.0f;
    s.run(10s + 1ms);
    ASSERT_EQ(s.c.phase(), PlayoutPhase::releasing);
    s.pairs.clear();
    s.run(5s);
    // On a careful release the two values part: the minimum starts down at once while the maximum
    // still stands at 110.
    EXPECT_EQ(s.pairs.front(), (PlayoutPair{100, 110}));
    // The maximum stops at the viewer's 40 plus release_margin_ms, 50. The minimum reaches its
    // floor of 10 after 4 s of the 5 s run.
    EXPECT_EQ(s.pairs.back(), (PlayoutPair{10, 90}));
    EXPECT_EQ(s.c.release_stage(), ReleaseStage::parked);
    EXPECT_EQ(cap->find(log::Level::Debug, "playout-delay release: the max follows the viewer's fresh report, never "
                                           "below its target + margin")
                  .size(),
              1u);
    const auto parked = cap->containing("playout-delay release parked: min stays at min_ms");
    ASSERT_EQ(parked.size(), 1u);
    EXPECT_EQ(parked[0].field_text("min_ms"), "10");
    EXPECT_EQ(parked[0].field_text("max_ms"), "90");
    EXPECT_EQ(parked[0].field_text("engine"), "webkit");

    // A target of 300 lifts the max at once, to 250; the release stays parked.
    s.viewer_target = 300.0;
    // The extra 50 ms leaves room for frames after the report of that second, so `last` shows its
    // effect. 300 + 50 would be 350 and is cut to 250.
    s.run(1s + 50ms);
    EXPECT_EQ(s.last, (PlayoutPair{10, 250}));
    EXPECT_EQ(s.c.release_stage(), ReleaseStage::parked);

    // Reports stop for 2.6 s: the max holds; the next fresh one follows again.
    s.reports = false;
    // The last report came at 18 s and this run ends 2.65 s after it, too old to follow.
    s.run(2600ms);
    EXPECT_EQ(s.c.release_stage(), ReleaseStage::held);
    EXPECT_EQ(s.last.max_ms, 250u);
    s.viewer_target = 40.0;
    s.report();
    s.run(100ms);
    // The goal is back at 90 while the maximum stands at 250, so the release leaves its hold and
    // moves down again.
    EXPECT_EQ(s.c.release_stage(), ReleaseStage::following);
    EXPECT_EQ(cap->count("playout-delay release parked: min stays at min_ms for the rest of the session by design "
                         "(this engine froze when the min returned to zero after a hold); the max keeps following the "
                         "viewer's jitter-buffer target + margin"),
              1u)
        << "the info line is said once a release";
}

TEST(PlayoutCushion, StallGates) {
    struct Case {
        const char* name;
        std::optional<ViewerEngine> engine;
        Ms run_before;     // time line before the stall
        std::optional<Ms> lossy_ago;
        std::optional<Ms> write_gap;  // a pause of the sender just before
        std::uint64_t freeze_ms;
        bool counted;
        bool outage;
    };
    // Most limits come as a pair of rows, one on each side. Being counted and opening an outage
    // are checked apart: 1000 ms does neither, 1001 ms opens an outage without being counted.
    const Case cases[] = {
        {"1001 ms is an outage", ViewerEngine::chromium, 20s, {}, {}, 1001, false, true},
        {"1000 ms is judged (and too long to cover)", ViewerEngine::chromium, 20s, {}, {}, 1000, false, false},
        {"2.9 s after loss", ViewerEngine::chromium, 20s, 2900ms, {}, 100, false, false},
        {"3.0 s after loss", ViewerEngine::chromium, 20s, 3000ms, {}, 100, true, false},
        {"engine unknown yet", std::nullopt, 20s, {}, {}, 100, false, false},
        {"webkit", ViewerEngine::webkit, 20s, {}, {}, 100, false, false},
        {"14.9 s of media", ViewerEngine::chromium, 14900ms, {}, {}, 100, false, false},
        {"15 s of media", ViewerEngine::chromium, 15s, {}, {}, 100, true, false},
        {"explained by a 180 ms gap", ViewerEngine::chromium, 20s, {}, 180ms, 200, false, false},
        {"not explained by a 160 ms gap", ViewerEngine::chromium, 20s, {}, 160ms, 200, true, false},
        {"286 ms is coverable", ViewerEngine::chromium, 20s, {}, {}, 286, true, false},
        {"287 ms is not", ViewerEngine::chromium, 20s, {}, {}, 287, false, false},
    };
    for (const Case& k : cases) {
        Sim s;
        s.engine = k.engine;
        s.reports = false;
        // One report at the start sets the engine and a zero base for the freeze totals; with
        // reports off, the later freeze is the only other thing the viewer says.
        s.report();
        s.run(k.run_before);
        if (k.lossy_ago) {
            // One lossy interval (not yet a hold), then the stall after the given time.
            s.c.playout_on_stats(s.now, 50ms, 0.1f, 0);
            s.run(*k.lossy_ago);
        }
        if (k.write_gap) {
            // The sender paused for exactly this long just before the freeze.
            (void)s.c.next_playout_pair(s.now);
            // Moving the clock by hand skips the time line, which is fine only while next_second
            // stays ahead: it is at 21 s and the pause ends by 20.18 s.
            s.now += *k.write_gap;
            (void)s.c.next_playout_pair(s.now);
            // The next frame must be set again, or run() would start from a time before the pause
            // ended.
            s.next_frame = s.now + 33ms;
        }
        s.freeze(k.freeze_ms);
        EXPECT_EQ(s.c.count_recent_stalls(s.now), k.counted ? 1u : 0u) << k.name;
        EXPECT_EQ(s.c.outage_first_sign().has_value(), k.outage) << k.name;
    }
}

TEST(PlayoutCushion, ANonChromiumEngineIsToldOnce) {
    log::ScopedCapture cap;
    Sim s;
    s.engine = ViewerEngine::gecko;
    s.run(20s);
    // One freeze more than the three that give a Chromium viewer a cushion.
    for (int i = 0; i < 4; ++i) {
        s.freeze(100);
        s.run(1s);
    }
    EXPECT_FALSE(s.c.cushion_ms());
    EXPECT_EQ(cap->containing("but its engine is not Chromium, so it gets no cushion").size(), 1u);
}

TEST(PlayoutCushion, ThreeStallsTurnItOnSizedFromTheViewer) {
    struct Case {
        std::optional<double> viewer_target;
        std::uint64_t size;
    };
    // The size is the viewer's target plus 40, in tens, between 50 and 120: 37.2 gives 77.2 and so
    // 80, 95 gives 135 and is cut to 120, 3 gives 43 and so 50. Without a target it is 50.
    for (const Case k : {Case{std::nullopt, 50}, Case{37.2, 80}, Case{95.0, 120}, Case{3.0, 50}}) {
        Sim s;
        s.engine = ViewerEngine::chromium;
        s.viewer_target = k.viewer_target;
        s.run(20s);
        s.freeze(100);
        s.run(1s);
        s.freeze(100);
        s.run(1s);
        EXPECT_FALSE(s.c.cushion_ms());
        s.freeze(100);
        // The third stall turns the cushion on within the freeze call, before any statistics
        // interval.
        EXPECT_EQ(s.c.cushion_ms(), k.size);
        EXPECT_EQ(s.c.phase(), PlayoutPhase::cushion);
        EXPECT_EQ(s.c.target_min_ms(), k.size);
        s.run(2s);
        EXPECT_EQ(s.last, (PlayoutPair{k.size, k.size})) << "min ramps to the cushion, max pinned";
    }
}

TEST(PlayoutCushion, CalmReleasesAndARelapseWithinTheRearmWindowIsAtOnce) {
    for (const auto& [after_release, relapse] : {std::pair{299s, true}, std::pair{300s, false}}) {
        Sim s = Sim::smooth_chromium();
        for (int i = 0; i < 3; ++i) {
            s.freeze(100);
            s.run(1s);
        }
        ASSERT_EQ(s.c.cushion_ms(), 60u);  // the viewer's target 20 + 40
        // The third stall was at 22 s and the loop ended at 23 s, so one second of calm has
        // already passed.
        s.run(58s);
        EXPECT_EQ(s.c.phase(), PlayoutPhase::cushion) << "59 s of calm";
        s.run(1s);
        ASSERT_EQ(s.c.phase(), PlayoutPhase::clean) << "60 s of calm release it";
        ASSERT_FALSE(s.c.cushion_ms());
        s.run(after_release);  // the release came with the statistics interval at the end of the last run
        // A single stall, so a cushion here can come only from the relapse rule and not from a
        // fresh count of three.
        s.freeze(100);
        EXPECT_EQ(s.c.cushion_ms().has_value(), relapse) << after_release.count();
        if (relapse) {
            EXPECT_EQ(*s.c.cushion_ms(), 60u);
        }
    }
}

TEST(PlayoutCushion, GrowsToTheCeilingAndSevenUncoverableFreezesReleaseIt) {
    Sim s;
    s.engine = ViewerEngine::chromium;
    s.viewer_target = 70.0;  // sized 110
    s.run(20s);
    for (int i = 0; i < 3; ++i) {
        s.freeze(100);
        s.run(1s);
    }
    ASSERT_EQ(s.c.cushion_ms(), 110u);
    s.run(1s);
    ASSERT_EQ(s.last, (PlayoutPair{110, 110}));
    s.freeze(170);  // 10 ms over what 110 covers: a larger one would have
    EXPECT_EQ(s.c.cushion_ms(), 120u);
    // Lets the minimum climb to 120 before the long freezes start, so they happen under the full
    // cushion.
    s.run(2s);

    log::ScopedCapture cap;
    for (int i = 0; i < 6; ++i) {
        s.freeze(300);  // past what 120 covers
        s.run(1s);
        ASSERT_TRUE(s.c.cushion_ms()) << i;
    }
    s.freeze(300);
    EXPECT_FALSE(s.c.cushion_ms());
    EXPECT_EQ(s.c.phase(), PlayoutPhase::clean);
    EXPECT_EQ(s.c.count_recent_stalls(s.now), 0u) << "the next cushion needs a fresh count";
    EXPECT_EQ(cap->find(kTarget, "playout-delay changed: the viewer keeps freezing under the cushion for longer than "
                                 "any cushion within the ceiling would cover, so the cushion is released: frames are "
                                 "rendered as soon as they are decodable again (a Chromium viewer: min and max ramp "
                                 "down together to (0, 50))")
                  .size(),
              1u);
    // Unlike after a release through calm, a stall 2 s later does not bring the cushion straight
    // back.
    s.run(2s);
    s.freeze(100);
    EXPECT_FALSE(s.c.cushion_ms()) << "no relapse after an uncoverable release";
}

TEST(PlayoutCushion, KeyframeRequestBurstIsOneStall) {
    Sim s = Sim::smooth_chromium();
    for (int i = 0; i < 10; ++i) {
        s.c.note_keyframe_request(s.now);
        s.run(1s);
    }
    // Ten requests a second apart, 9 s from first to last, count once; the one below comes 2.5 s
    // after the last and counts again.
    EXPECT_EQ(s.c.count_recent_stalls(s.now), 1u);
    s.run(1500ms);
    s.c.note_keyframe_request(s.now);
    EXPECT_EQ(s.c.count_recent_stalls(s.now), 2u);
}

TEST(PlayoutCushion, AnOutageDropsACushionInForceAndTheEndReArmsIt) {
    Sim s = Sim::smooth_chromium();
    for (int i = 0; i < 3; ++i) {
        s.freeze(100);
        s.run(1s);
    }
    ASSERT_EQ(s.c.phase(), PlayoutPhase::cushion);
    s.freeze(1500);
    EXPECT_EQ(s.c.outage_first_sign(), OutageSign::Kind::freeze);
    EXPECT_EQ(s.c.phase(), PlayoutPhase::clean);
    EXPECT_EQ(s.c.cushion_ms(), 60u) << "the cushion stays on, out of the pair";
    s.run(100ms);
    // The pair is at the clean values within 100 ms, much faster than the ramp Chromium gets when
    // a hold ends.
    EXPECT_EQ(s.last, (PlayoutPair{0, 50}));
    // The outage began at 23 s and can end from 28 s on; this run goes to 29.1 s, so an interval
    // past the settle time is included.
    s.run(6s);
    EXPECT_FALSE(s.c.outage_first_sign());
    EXPECT_EQ(s.c.phase(), PlayoutPhase::cushion);
    EXPECT_EQ(s.c.target_min_ms(), 60u);
}

}  // namespace
}  // namespace halvern::transport::playout
