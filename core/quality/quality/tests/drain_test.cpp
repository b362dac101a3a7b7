#include "core/quality/quality/drain.hpp"

#include <gtest/gtest.h>

#include "base/log/capture_sink.hpp"
#include "core/quality/quality/controller.hpp"

namespace halvern::core::quality {
namespace {

constexpr std::uint64_t kFrameBytes = 5000;

// A controller sending 30 frames a second of 5,000 bytes, with a viewer
// that reports its count of frames received.
struct Path {
    QualityController c{builtin_quality_policy(), 0, QualityChoice{}};
    TickInput in;
    std::uint64_t viewer_offset_ms = 100'000;

    [[nodiscard]] static std::uint64_t sent_by(std::uint64_t ms) { return ms * 30 / 1000; }
    void advance(int ticks = 1, bool sending = true) {
        for (int i = 0; i < ticks; ++i) {
            c.tick_clock.advance();
            const std::uint64_t frames = sending ? sent_by(c.tick_clock.ms()) : c.drain.history(c.drain.history_count - 1).sample.frames;
            c.drain.push_history(c.tick_clock, {frames, frames * kFrameBytes});
        }
    }
    // A clean path with a baseline of 40 ms.
    void clean() {
        c.receiver.rtt_base_ms = 40;
        c.receiver.last_rtt_ms = 45;
    }
    // The viewer's report, `in_flight` frames behind what left a baseline ago.
    void viewer(double in_flight, std::uint64_t late_ms = 0) {
        const std::uint64_t now = c.tick_clock.ms();
        const auto received = static_cast<std::uint64_t>(c.drain.frames_sent_by(static_cast<double>(now) - 40).value_or(0) - in_flight);
        c.drain.viewer_report = ViewerDeliveryReport{now + viewer_offset_ms - late_ms, 0, received};
        viewer_delivery(c, in);
    }
    void enter(std::uint32_t sent_kbps = 3000) {
        enter_drain(c, 1600, c.policy.drain_enter_rtt_ms, false, sent_kbps, sent_kbps);
        c.drain.event.reset();
    }
    void report(std::optional<std::uint32_t> rtt) { drain_report_checks(c, ReceiverReport{rtt, true, 0, 0}); }
    void silence() {
        for (int i = 0; i < 5; ++i) c.receiver.silent_for.advance();
        drain_report_checks(c, ReceiverReport{std::nullopt, false, 0, 0});
    }
    [[nodiscard]] std::string left_why() const {
        return c.drain.event && c.drain.event->kind == DrainEvent::Kind::Left ? c.drain.event->why : std::string("-");
    }
};

TEST(SendHistory, FramesByTimeBytesByCountAndRatesOverAWindow) {
    DrainState d;
    EXPECT_EQ(d.frames_sent_by(0), std::nullopt);
    EXPECT_EQ(d.delivery_at_count(0), std::nullopt);
    EXPECT_EQ(d.sent_fps_over(2000), 0);
    d.push_history(TickClock::from_ms(1000), {10, 1000});
    d.push_history(TickClock::from_ms(2000), {20, 3000});
    d.push_history(TickClock::from_ms(3000), {20, 3000});
    d.push_history(TickClock::from_ms(4000), {40, 7000});
    EXPECT_EQ(d.frames_sent_by(999), std::nullopt);
    EXPECT_EQ(d.frames_sent_by(1500), 15.0);
    EXPECT_EQ(d.frames_sent_by(2500), 20.0);
    EXPECT_EQ(d.frames_sent_by(9000), 40.0);
    EXPECT_EQ(d.delivery_at_count(9), std::nullopt);
    EXPECT_EQ(d.delivery_at_count(15), 2000.0);
    EXPECT_EQ(d.delivery_at_count(20), 3000.0);  // the first sample that reached it
    EXPECT_EQ(d.delivery_at_count(30), 5000.0);
    EXPECT_EQ(d.delivery_at_count(99), 7000.0);
    EXPECT_EQ(d.sent_fps_over(2000), 10.0);   // 20 frames over 2 s
    EXPECT_EQ(d.sent_kbps_over(2000), 16u);   // 4,000 bytes over 2,000 ms
    EXPECT_EQ(d.sent_fps_over(60'000), 10.0);  // from the oldest sample
}

TEST(DrainMode, ExitLineAndTheReportThatEndsIt) {
    struct Row {
        std::optional<std::uint32_t> ref;
        std::uint32_t line;
        std::uint32_t rtt;
        bool ends;
    };
    const Row rows[] = {
        {std::nullopt, 750, 700, true},
        {std::nullopt, 750, 750, false},
        {40u, 140, 700, false},
        {40u, 140, 139, true},
        {500u, 750, 749, true},  // the inflated reference is over half the entry line
    };
    for (const Row& r : rows) {
        Path p;
        p.c.receiver.drain_ref_ms = r.ref;
        p.enter();
        EXPECT_EQ(exit_below_ms(p.c), r.line);
        p.report(r.rtt);
        EXPECT_EQ(p.c.drain.in_drain, !r.ends) << r.rtt;
        EXPECT_EQ(p.left_why(), r.ends ? "report" : "-");
    }
}

TEST(DrainMode, DrainedOnceSilenceOutlastsTheLastBacklog) {
    Path p;
    p.enter();
    p.report(1500);
    p.c.receiver.silent_for = TickClock::zero();
    p.silence();  // 1 s silent, one stale interval
    EXPECT_TRUE(p.c.drain.in_drain);
    p.c.receiver.silent_for = TickClock::from_ms(600);
    drain_report_checks(p.c, ReceiverReport{});
    EXPECT_TRUE(p.c.drain.in_drain) << "two stale intervals, but silence under the 750 ms backlog";
    p.c.receiver.silent_for = TickClock::from_ms(750);
    drain_report_checks(p.c, ReceiverReport{});
    EXPECT_EQ(p.left_why(), "drained");
}

TEST(DrainMode, TimesOutTenSecondsAfterTheLastProofAndThirtyInAnyCase) {
    {
        Path p;
        p.enter();
        int ticks = 0;
        for (; p.c.drain.in_drain && ticks < 200; ++ticks) {
            if (ticks % 5 == 0) p.report(1000);  // past the exit line, not proof
            (void)drain_checks(p.c, p.in);
        }
        EXPECT_EQ(ticks, 50);
        EXPECT_EQ(p.left_why(), "timeout");
    }
    {
        Path p;
        p.enter();
        int ticks = 0;
        for (; p.c.drain.in_drain && ticks < 400; ++ticks) {
            if (ticks % 5 == 0) p.report(1600);  // proof every second
            (void)drain_checks(p.c, p.in);
        }
        EXPECT_EQ(ticks, 150);
        EXPECT_EQ(p.left_why(), "timeout");
    }
}

TEST(DrainMode, ResumeIsAShareOfTheSentRateUnderTheEvidenceHeldAsASilenceBrake) {
    struct Row {
        std::uint32_t evidence;
        std::uint32_t estimate;
        std::uint32_t resume;
        bool reanchor;
    };
    const Row rows[] = {{0, 1000, 1200, true}, {3000, 1200, 1200, false}, {2000, 700, 800, true}};
    for (const Row& r : rows) {
        Path p;
        p.c.evidence.capacity_kbps = r.evidence;
        p.c.ladder.live_estimate_kbps = r.estimate;
        p.enter(3000);
        p.report(100);
        ASSERT_FALSE(p.c.drain.in_drain);
        EXPECT_EQ(p.c.drain.event->resume_kbps, r.resume);
        ASSERT_TRUE(p.c.receiver.brake);
        EXPECT_EQ(p.c.receiver.brake->cap_kbps, r.resume);
        EXPECT_TRUE(p.c.receiver.brake->silence_only);
        EXPECT_EQ(p.c.receiver.brake->phase, BrakePhase::Holding);
        EXPECT_EQ(p.c.receiver.brake_event->cause, BrakeCause::Drain);
        EXPECT_EQ(p.c.recovery.pending_reanchor_kbps.has_value(), r.reanchor) << r.evidence;
        if (r.reanchor) {
            EXPECT_EQ(*p.c.recovery.pending_reanchor_kbps, r.resume);
            EXPECT_EQ(p.c.recovery.last_reanchor->trigger, ReanchorTrigger::DrainResume);
        }
    }
}

TEST(ViewerDelivery, AnOnTimeCountKeepingUpVetoesEntryABacklogDoesNot) {
    struct Row {
        double in_flight;
        std::uint64_t late_ms;
        bool vetoed;
    };
    const Row rows[] = {
        {1, 0, true},     // one frame in flight, on time
        {10, 0, false},   // receiving fewer a second than we send
        {1, 300, false},  // late: the round trip decides alone
    };
    for (const Row& r : rows) {
        Path p;
        p.clean();
        p.advance(25);
        p.viewer(0);  // sets the floor on a clean path
        ASSERT_TRUE(p.c.drain.delivery.floor_frames);
        p.advance(5);
        p.viewer(r.in_flight, r.late_ms);
        EXPECT_EQ(drain_entry_vetoed(p.c, 1600, "report"), r.vetoed) << r.in_flight << " " << r.late_ms;
    }
    // Without a report, or with an old one, nothing vetoes.
    Path p;
    EXPECT_FALSE(drain_entry_vetoed(p.c, 1600, "report"));
    p.clean();
    p.advance(25);
    p.viewer(0);
    p.advance(8);
    EXPECT_FALSE(drain_entry_vetoed(p.c, 1600, "report")) << "1.6 s old";
}

TEST(ViewerDelivery, ACountThatCatchesUpEndsTheDrainOnlyWhenFromAfterIt) {
    Path p;
    p.clean();
    p.advance(25);
    p.viewer(0);
    p.advance(15);
    p.viewer(60);  // two seconds of our frames behind
    p.enter(2000);
    // The report taken before the drain began is not about it.
    p.c.drain.delivery.taken_this_tick = true;
    EXPECT_TRUE(drain_checks(p.c, p.in));
    // Nothing sent while draining; the viewer takes the backlog in a second.
    p.advance(5, false);
    p.viewer(0);
    EXPECT_FALSE(drain_checks(p.c, p.in));
    EXPECT_EQ(p.left_why(), "delivered");
}

TEST(ViewerDelivery, ACountOrClockThatStepsBackStartsOver) {
    for (const bool clock_back : {true, false}) {
        Path p;
        p.clean();
        p.advance(25);
        p.viewer(0);
        ASSERT_TRUE(p.c.drain.delivery.floor_frames);
        p.advance(5);
        if (clock_back) {
            p.viewer_offset_ms = 0;
            p.viewer(0);
        } else {
            p.c.drain.viewer_report = ViewerDeliveryReport{std::nullopt, 0, 1};
            viewer_delivery(p.c, p.in);
        }
        // The floor is gone until a new on-time report on a clean path; the
        // report that stepped back is the new reference point.
        EXPECT_EQ(p.c.drain.delivery.lateness.size(), clock_back ? 1u : 0u);
        EXPECT_EQ(p.c.drain.delivery.floor_frames.has_value(), clock_back) << clock_back;
        EXPECT_EQ(p.c.drain.delivery.two_reports.size(), 0u);
    }
}

}  // namespace
}  // namespace halvern::core::quality
