#include "core/quality/quality/reopen.hpp"

#include <gtest/gtest.h>

#include "core/quality/quality/controller.hpp"

namespace halvern::core::quality {
namespace {

// A controller whose receiver would let a reopening through: feedback live,
// a baseline, no queue on the path, the encoder asking for more.
struct Stuck {
    QualityController c{builtin_quality_policy(), 0, QualityChoice{}};
    TickInput in;
    explicit Stuck(std::uint32_t peak, std::uint32_t estimate) {
        c.evidence.session_peak_kbps = peak;
        c.evidence.media_flowing = true;
        c.evidence.feedback_live = true;
        for (std::uint32_t i = 0; i < c.policy.rtt_base_min_reports; ++i) c.receiver.rtt_window.push(40);
        c.evidence.since_reanchor = TickClock::from_ms(60'000);
        in.estimate_kbps = estimate;
        in.queue_age_ms = 100;
    }
    std::string_view tick() {
        const std::string_view v = judge_reopening(c, in);
        c.evidence.since_reanchor.advance();
        return v;
    }
    std::string_view ticks(int n) {
        std::string_view v;
        for (int i = 0; i < n; ++i) v = tick();
        return v;
    }
    // A stretch that began right after one of our restarts.
    void after_restart() { c.evidence.since_reanchor = TickClock::from_ms(6'000); }
};

TEST(Reopening, StuckLineIsAPeakOverSixteenNeverUnderTheLoadedFloor) {
    struct Row {
        std::uint32_t peak, estimate;
        bool stuck;
    };
    const Row rows[] = {
        {4000, 100, false},  // line 250 under the floor of 300
        {4800, 299, true},
        {4800, 300, false},
        {15, 0, false},  // line 0
    };
    for (const Row& r : rows) {
        Stuck s(r.peak, r.estimate);
        EXPECT_EQ(s.tick() == "stuck", r.stuck) << r.peak << " " << r.estimate;
        EXPECT_EQ(s.c.reopen.stuck_for.ms(), r.stuck ? 200u : 0u);
    }
}

TEST(Reopening, ViewsInOrderOnceStuckForThreeSeconds) {
    struct Row {
        const char* view;
        void (*set)(Stuck&);
    };
    const Row rows[] = {
        {"hidden", [](Stuck& s) { s.c.page.page_hidden = true; }},
        {"holding", [](Stuck& s) { s.c.drain.in_drain = true; }},
        {"brake", [](Stuck& s) { s.c.receiver.brake = Brake{}; }},
        {"no-report", [](Stuck& s) { s.c.evidence.feedback_live = false; }},
        {"no-report", [](Stuck& s) { s.c.receiver.silent_for = TickClock::from_ms(3200); }},
        {"no-baseline", [](Stuck& s) { s.c.receiver.rtt_window.clear(); }},
        {"rtt", [](Stuck& s) { s.c.receiver.no_path_queue_for = TickClock::zero(); }},
        {"no-demand", [](Stuck& s) { s.in.queue_age_ms = 0; }},
        {"path", [](Stuck&) {}},  // 60 s after our last restart: the path's own
        {"window", [](Stuck& s) { s.c.evidence.since_reanchor = TickClock::from_ms(4'000); }},
        {"due",
         [](Stuck& s) {
             s.c.evidence.since_reanchor = TickClock::from_ms(4'000);
             s.c.policy.reanchor_every_ms = 1'000;
         }},
    };
    for (const Row& r : rows) {
        Stuck s(4800, 200);
        r.set(s);
        EXPECT_EQ(s.ticks(14), "stuck") << r.view;
        EXPECT_EQ(s.tick(), r.view) << r.view;
    }
}

TEST(Reopening, StretchIsOursWithinEightSecondsOfOurRestart) {
    for (const auto& [since_ms, after] : {std::pair{6'000u, true}, std::pair{9'000u, false}}) {
        Stuck s(4800, 200);
        s.c.evidence.since_reanchor = TickClock::from_ms(since_ms);
        (void)s.tick();
        ASSERT_TRUE(s.c.reopen.stuck_stretch);
        EXPECT_EQ(s.c.reopen.stuck_stretch->after_restart, after) << since_ms;
    }
    // One of our re-anchors inside the path's own stretch restarts it as ours.
    Stuck s(4800, 200);
    (void)s.ticks(5);
    EXPECT_FALSE(s.c.reopen.stuck_stretch->after_restart);
    s.c.evidence.since_reanchor = TickClock::zero();
    (void)s.tick();
    EXPECT_TRUE(s.c.reopen.stuck_stretch->after_restart);
    EXPECT_EQ(s.c.reopen.stuck_stretch->age.ms(), 200u);
    s.in.estimate_kbps = 400;
    (void)s.tick();
    EXPECT_FALSE(s.c.reopen.stuck_stretch);
}

TEST(Reopening, BackOffWaitsInWholeSecondsAndClearsAtFourTimesTheLine) {
    EXPECT_EQ(reopen_spacing_ms(0), 20'000u);
    EXPECT_EQ(reopen_spacing_ms(1), 20'000u);
    EXPECT_EQ(reopen_spacing_ms(2), 40'000u);
    EXPECT_EQ(reopen_spacing_ms(4), 160'000u);

    for (const auto& [since_ms, view] : {std::pair{30'000u, "back-off"}, std::pair{39'800u, "back-off"}, std::pair{40'000u, "due"}}) {
        Stuck s(4800, 200);
        s.after_restart();
        s.c.policy.reanchor_every_ms = 1'000;
        s.c.reopen.reopen_backoff = 2;
        s.c.reopen.since_reopen = TickClock::from_ms(since_ms - 3'000);
        EXPECT_EQ(s.ticks(15), view) << since_ms;
    }

    // The line is 300: 1,200 clears the back-off, 1,199 does not.
    for (const auto& [estimate, cleared] : {std::pair{1200u, true}, std::pair{1199u, false}}) {
        Stuck s(4800, estimate);
        s.c.reopen.reopen_backoff = 3;
        s.c.reopen.reopen_most_found_kbps = 500;
        s.c.reopen.loaded_after_reopen = true;
        (void)s.tick();
        EXPECT_EQ(s.c.reopen.reopen_backoff, cleared ? 0u : 3u) << estimate;
        EXPECT_EQ(s.c.reopen.reopen_most_found_kbps, cleared ? 0u : 1199u);
        EXPECT_EQ(s.c.reopen.loaded_after_reopen, !cleared);
    }
}

TEST(Reopening, FourthReopeningAnsweredWithLessLowersThePeakOnlyWhenLoaded) {
    for (const bool loaded : {true, false}) {
        Stuck s(4800, 200);
        s.c.reopen.reopen_backoff = 4;
        s.c.reopen.reopen_most_found_kbps = 900;
        s.c.reopen.loaded_after_reopen = loaded;
        s.c.reopen.since_reopen = TickClock::from_ms(19'600);
        (void)s.tick();
        EXPECT_EQ(s.c.reopen.reopen_backoff, 4u) << "one tick before the 20 s";
        (void)s.tick();
        EXPECT_EQ(s.c.evidence.session_peak_kbps, loaded ? 900u : 4800u);
        EXPECT_EQ(s.c.reopen.reopen_backoff, loaded ? 0u : 4u);
        // 900 / 16 is under the loaded floor: no longer stuck against it.
        if (loaded) {
            EXPECT_EQ(s.c.reopen.reopen_view, "-");
        } else {
            EXPECT_EQ(reopen_spacing_ms(s.c.reopen.reopen_backoff), 160'000u);
        }
    }
}

TEST(Reopening, ReopenRestartsAtSixHundredAndATakeBackUndoesOnlyThatTick) {
    Stuck s(9600, 450);  // a line of 600
    s.after_restart();
    s.c.policy.reanchor_every_ms = 1'000;
    TickInput in = s.in;
    // Through the recovery step, which decides the reopen on a "due" view.
    for (int i = 0; i < 16 && !s.c.recovery.pending_reanchor_kbps; ++i) {
        run_recovery(s.c, in);
        s.c.evidence.since_reanchor.advance();
    }
    ASSERT_TRUE(s.c.recovery.pending_reanchor_kbps) << s.c.reopen.reopen_view;
    EXPECT_EQ(*s.c.recovery.pending_reanchor_kbps, 600u);
    EXPECT_EQ(s.c.recovery.last_reanchor->trigger, ReanchorTrigger::Reopen);
    EXPECT_EQ(s.c.reopen.reopen_backoff, 1u);
    EXPECT_EQ(s.c.reopen.reopen_most_found_kbps, 450u);

    s.c.recovery.budget_follows_estimate = true;
    take_back_reopen_backoff(s.c);
    EXPECT_EQ(s.c.reopen.reopen_backoff, 0u);
    EXPECT_TRUE(s.c.reopen.since_reopen.is_none());
    EXPECT_FALSE(s.c.recovery.budget_follows_estimate);
    // A second take-back, or one on a later tick, changes nothing.
    s.c.reopen.reopen_backoff = 1;
    take_back_reopen_backoff(s.c);
    EXPECT_EQ(s.c.reopen.reopen_backoff, 1u);
}

}  // namespace
}  // namespace halvern::core::quality
