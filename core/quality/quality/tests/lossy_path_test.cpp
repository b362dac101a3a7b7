// The receiver's word on paths users meet, as sequences of once-a-second
// reports: a round trip that rises once and stays, a path that loses a
// steady 5 % read through noisy reports, and a true capacity drop with and
// without loss. The brake, the mark of real loss and the ladder must answer
// the drops and leave the picture alone on the others.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/quality/quality/controller.hpp"

namespace halvern::core::quality {
namespace {

// One stats interval: its receiver report and the estimate of the
// interval; what we send is the encoder's budget unless given.
struct Interval {
    std::uint32_t rtt_ms;
    float loss;
    std::uint32_t estimate_kbps;
    std::optional<std::uint32_t> sent_kbps;
    // No receiver report in the interval (a blackout).
    bool silent = false;
    // The packets the report's loss was counted over; 0: not known.
    std::uint32_t packets = 0;
};

struct Sequence {
    const char* name;
    std::vector<Interval> intervals;
    // The interval from which the path is what the row is about.
    std::size_t change_at;
};

constexpr std::uint32_t kEstimate = 4000;
constexpr std::size_t kWarm = 10;
constexpr std::size_t kAfter = 60;

std::vector<Interval> warm() { return std::vector<Interval>(kWarm, Interval{20, 0.0f, kEstimate, std::nullopt}); }

// The round trip rises from 20 ms to about 220 and stays, with 30 ms of
// jitter; the new path also loses about 5 % of what it carries.
Sequence delay_rises_once() {
    const std::uint32_t jitter[] = {0, 12, 25, 5, 18, 30, 8, 21, 3, 15};
    const float loss[] = {0.05f, 0.045f, 0.055f, 0.05f, 0.04f, 0.06f};
    auto v = warm();
    for (std::size_t i = 0; i < kAfter; ++i) v.push_back({220 + jitter[i % 10], loss[i % 6], kEstimate, std::nullopt});
    return {"a round trip that rises once and stays", v, kWarm};
}

// A radio link that loses 5 % of whatever we send; one interval of a busy
// screen is a few frames of many packets each, so a report now and then
// reads two or four times the path's loss.
Sequence steady_loss_noisy_reports() {
    const float loss[] = {0.05f, 0.02f, 0.16f, 0.04f, 0.06f, 0.0f, 0.05f, 0.22f, 0.03f, 0.07f,
                          0.05f, 0.12f, 0.04f, 0.06f, 0.01f, 0.05f, 0.19f, 0.05f, 0.03f, 0.06f};
    auto v = warm();
    for (std::size_t i = 0; i < kAfter; ++i) v.push_back({40 + static_cast<std::uint32_t>(i % 3), loss[i % 20], kEstimate, std::nullopt});
    return {"a steady 5 % of loss in noisy reports", v, kWarm};
}

// The link's capacity falls under what we send: the transport's feedback
// takes the estimate down at once, the queue fills (the round trip climbs)
// and the sender goes on above the link for two intervals; with `loss` the
// queue also overflows.
Sequence capacity_drop(bool loss, std::uint32_t packets = 0) {
    const std::uint32_t rtt[] = {260, 390, 330, 240, 150, 90, 60};
    const float lost[] = {0.30f, 0.18f, 0.08f, 0.02f, 0.0f, 0.0f, 0.0f};
    auto v = warm();
    for (std::size_t i = 0; i < kAfter; ++i) {
        const std::size_t k = std::min<std::size_t>(i, 6);
        v.push_back({rtt[k], loss ? lost[k] : 0.0f, 1500,
                     i < 2 ? std::optional<std::uint32_t>(3500) : std::nullopt, false, packets});
    }
    return {loss ? "a capacity drop with loss" : "a capacity drop", v, kWarm};
}

// A policer: the link drops what passes its rate and queues nothing, so
// the round trip stays flat and only the loss tells. Before it, the screen
// was busy for five seconds and quiet for five on a path that loses 2 % of
// what it carries: a busy second is a few hundred packets, a quiet one
// fifteen, which lose none or now and then three. The path's own loss is
// what the intervals lost of what they carried, not the mean of their
// shares, which the quiet seconds' fifths would lift to 5 %.
Sequence policer_after_a_busy_then_quiet_screen() {
    const float quiet_loss[] = {0.0f, 0.2f, 0.0f, 0.2f, 0.0f};
    std::vector<Interval> v;
    for (std::size_t i = 0; i < kWarm; ++i) {
        const bool busy = i < kWarm / 2;
        v.push_back({40, busy ? 0.02f : quiet_loss[i - kWarm / 2], kEstimate, busy ? 3000u : 150u, false,
                     busy ? 300u : 15u});
    }
    for (std::size_t i = 0; i < kAfter; ++i) {
        v.push_back({40, i < 2 ? 0.12f : 0.02f, 1500, i < 2 ? std::optional<std::uint32_t>(3000) : std::nullopt,
                     false, 300});
    }
    return {"a policer after a screen busy, then quiet", v, kWarm};
}

// A blackout of four intervals on a path that loses a steady 5 %, the
// loss known before it. The first report after it counts the packets the
// blackout took, and the transport's feedback has cut the estimate for
// them until a re-anchor brings it back.
Sequence blackout_on_a_lossy_path() {
    const float loss[] = {0.05f, 0.045f, 0.055f, 0.05f, 0.04f, 0.06f};
    auto v = warm();
    for (std::size_t i = 0; i < 20; ++i) v.push_back({220, loss[i % 6], kEstimate, std::nullopt});
    for (std::size_t i = 0; i < 4; ++i) v.push_back({220, 0.0f, i < 2 ? kEstimate : 100, std::nullopt, true});
    v.push_back({220, 0.7f, 100, std::nullopt});
    v.push_back({220, 0.05f, 100, std::nullopt});
    for (std::size_t i = 0; i < 30; ++i) v.push_back({220, loss[i % 6], kEstimate, std::nullopt});
    return {"a blackout on a lossy path", v, kWarm + 24};
}

// A quiet screen sends about fifteen packets a second on a path that loses
// 5 % of them, so a report loses none, one, or now and then two or three.
// The path's loss is known when the estimate falls under what we send, as
// a blackout's cut leaves it until a re-anchor brings it back.
Sequence quiet_screen_under_a_collapsed_estimate() {
    const int lost[] = {1, 0, 0, 2, 1, 0, 1, 0, 3, 0, 1, 0, 0, 1, 2, 0, 1, 0, 0, 2};
    auto v = warm();
    for (std::size_t i = 0; i < 20 + kAfter; ++i) {
        v.push_back({60, static_cast<float>(lost[i % 20]) / 15.0f, i < 20 ? kEstimate : 100, 300, false, 15});
    }
    return {"a quiet screen's few packets on a lossy path, the estimate under what we send", v, kWarm + 20};
}

// What the controller did in each interval, read after its report.
struct Seen {
    std::uint32_t budget_kbps;
    std::uint32_t rung_budget_kbps;
    std::size_t rung;
    bool brake;
    std::optional<BrakeCause> cut;
    bool marked_loss;
    std::optional<std::uint32_t> baseline_ms;
};

// The encoder's side: the rung it starts on and the quantiser its frames
// report, in frames counted for the average (none by default).
struct Encoder {
    std::size_t start_rung = 0;
    float qp = 30;
    std::uint32_t qp_frames = 0;
};

std::vector<Seen> run(const Sequence& q, Encoder encoder = {}) {
    QualityController c{builtin_quality_policy(), encoder.start_rung, QualityChoice{}};
    std::vector<Seen> seen;
    for (const Interval& k : q.intervals) {
        c.receiver.brake_event.reset();
        bool marked = false;
        for (int t = 0; t < 5; ++t) {
            const std::uint32_t sent = k.sent_kbps.value_or(encoder_budget_kbps(c));
            TickInput in{.has_frame_stats = true, .frame_qp = encoder.qp, .max_qp = 51, .estimate_kbps = k.estimate_kbps,
                         .produced_kbps = sent, .egress_kbps = sent, .qp_frames = encoder.qp_frames, .encode_ms = 5,
                         .spend = 1.0f, .fps = 30};
            if (t == 4) {
                in.report = k.silent ? ReceiverReport{k.rtt_ms, false, 0, 0} : ReceiverReport{k.rtt_ms, true, k.loss, 0, k.packets};
            }
            (void)quality_tick(c, in);
            if (t == 4) marked = c.receiver.since_real_loss.is_zero();
        }
        const auto& e = c.receiver.brake_event;
        std::optional<BrakeCause> cut;
        if (e && e->kind != BrakeEventKind::Released) cut = e->cause;
        seen.push_back({encoder_budget_kbps(c), rung_budget(c), c.ladder.rung_index, c.receiver.brake.has_value(), cut,
                        marked, rtt_baseline(c)});
    }
    return seen;
}

std::string story(const std::vector<Seen>& seen) {
    std::string s;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        const Seen& x = seen[i];
        s += std::to_string(i) + ": budget " + std::to_string(x.budget_kbps) + " of " +
             std::to_string(x.rung_budget_kbps) + ", rung " + std::to_string(x.rung) + (x.brake ? ", brake" : "") +
             (x.cut ? std::string(", cut by ") + std::string(brake_cause_name(*x.cut)) : "") +
             (x.marked_loss ? ", real loss" : "") + ", baseline " +
             (x.baseline_ms ? std::to_string(*x.baseline_ms) : "-") + "\n";
    }
    return s;
}

// A path whose round trip or loss is its own: after the reports that make
// it known, the brake never cuts and the budget stays the rung's.
TEST(LossyPath, TheBrakeLeavesThePathsOwnDelayAndLossAlone) {
    for (const Sequence& q : {delay_rises_once(), steady_loss_noisy_reports()}) {
        SCOPED_TRACE(q.name);
        const auto seen = run(q);
        // Known from its sixth report on (the loss) or its path step (the
        // round trip, at most a few reports later).
        const std::size_t known = q.change_at + 10;
        const std::uint32_t before = seen[q.change_at - 1].budget_kbps;
        std::size_t cuts = 0, low = 0;
        for (std::size_t i = known; i < seen.size(); ++i) {
            if (seen[i].cut) ++cuts;
            if (seen[i].budget_kbps * 10 < before * 8) ++low;
        }
        EXPECT_EQ(cuts, 0u) << story(seen);
        EXPECT_EQ(low, 0u) << "intervals under 0.8 of the budget before\n" << story(seen);
        EXPECT_FALSE(seen.back().brake) << story(seen);
    }
}

TEST(LossyPath, TheBaselineFollowsARoundTripThatRoseOnceAndStays) {
    const Sequence q = delay_rises_once();
    const auto seen = run(q);
    // The loss is known as the path's own after five reports; a flat run of
    // three past the margin moves the baseline.
    const Seen& x = seen[q.change_at + 10];
    ASSERT_TRUE(x.baseline_ms) << story(seen);
    EXPECT_GE(*x.baseline_ms, 200u) << story(seen);
}

// A true drop: the brake cuts within two reports (at the first when the
// queue's loss comes with it) and the budget is under the new capacity.
TEST(LossyPath, TheBrakeStillAnswersACapacityDrop) {
    struct Row {
        Sequence q;
        BrakeCause cause;
        std::size_t within;  // reports after the drop
    };
    const Row rows[] = {{capacity_drop(false), BrakeCause::Rtt, 2},
                        {capacity_drop(true), BrakeCause::Loss, 1},
                        {policer_after_a_busy_then_quiet_screen(), BrakeCause::Loss, 1}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.q.name);
        const auto seen = run(row.q);
        std::optional<std::size_t> first;
        for (std::size_t i = row.q.change_at; i < seen.size() && !first; ++i) {
            if (seen[i].cut) first = i - row.q.change_at + 1;
        }
        ASSERT_TRUE(first) << story(seen);
        EXPECT_LE(*first, row.within) << story(seen);
        EXPECT_EQ(*seen[row.q.change_at + *first - 1].cut, row.cause) << story(seen);
        EXPECT_LE(seen[row.q.change_at + *first - 1].budget_kbps, 1500u) << story(seen);
    }
}

// The mark of real loss (which refuses re-anchors and makes the queue
// filter read the settle's queue): set by loss our sending causes, not by a
// path's own loss once that is known, nor by one noisy report of it.
TEST(LossyPath, RealLossIsMarkedByTheDropsLossOnly) {
    struct Row {
        Sequence q;
        bool marked;
    };
    const Row rows[] = {{delay_rises_once(), false},
                        {steady_loss_noisy_reports(), false},
                        {quiet_screen_under_a_collapsed_estimate(), false},
                        {capacity_drop(false), false},
                        {capacity_drop(true), true},
                        {capacity_drop(true, 15), true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.q.name);
        const auto seen = run(row.q);
        if (row.marked) {
            EXPECT_TRUE(seen[row.q.change_at].marked_loss) << "the drop's first report\n" << story(seen);
            continue;
        }
        // The path's own loss is known once it is in most of the last ten
        // reports.
        std::size_t marks = 0;
        for (std::size_t i = row.q.change_at + 8; i < seen.size(); ++i) marks += seen[i].marked_loss ? 1 : 0;
        EXPECT_EQ(marks, 0u) << story(seen);
    }
}

// The ladder: the path's own delay and loss keep the top rung; a drop
// sheds it.
TEST(LossyPath, TheLadderHoldsTheTopRungUnlessTheCapacityDrops) {
    struct Row {
        Sequence q;
        bool sheds;
    };
    const Row rows[] = {{delay_rises_once(), false},
                        {steady_loss_noisy_reports(), false},
                        {capacity_drop(false), true},
                        {capacity_drop(true), true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.q.name);
        const auto seen = run(row.q);
        std::size_t lowest = 0;
        for (std::size_t i = row.q.change_at; i < seen.size(); ++i) lowest = std::max(lowest, seen[i].rung);
        if (row.sheds) {
            EXPECT_GT(lowest, 0u) << story(seen);
        } else {
            EXPECT_EQ(lowest, 0u) << story(seen);
        }
    }
}

// After a blackout the path's own loss is still the path's: the brake the
// silence set is lifted to the estimate once the path is back, and the
// budget and the rung are the ones from before it.
TEST(LossyPath, AfterABlackoutOnALossyPathTheBudgetComesBack) {
    const Sequence q = blackout_on_a_lossy_path();
    const auto seen = run(q);
    const std::uint32_t before = seen[q.change_at - 5].budget_kbps;
    ASSERT_TRUE(seen[q.change_at - 1].brake) << "the silence brake\n" << story(seen);
    // The blackout's own loss in the first report is neither a cut nor real
    // loss (which would refuse the re-anchor).
    EXPECT_NE(seen[q.change_at].cut, std::optional(BrakeCause::Loss)) << story(seen);
    // Nor is the path's own loss after it: it is known from before the
    // blackout, which changed nothing of the path.
    for (std::size_t i = q.change_at; i < seen.size(); ++i) EXPECT_FALSE(seen[i].marked_loss) << i << "\n" << story(seen);
    std::optional<std::size_t> back;
    for (std::size_t i = q.change_at; i < seen.size() && !back; ++i) {
        if (seen[i].budget_kbps * 10 >= before * 8) back = i - q.change_at;
    }
    ASSERT_TRUE(back) << story(seen);
    EXPECT_LE(*back, 8u) << story(seen);
    for (std::size_t i = q.change_at - 5; i < seen.size(); ++i) EXPECT_EQ(seen[i].rung, 0u) << i << "\n" << story(seen);
}

// A busy screen: the encoder spends all of its budget, and its quantiser
// sits near 40 whatever the rung, since the rungs' caps give about the same
// bits a pixel. Its reports lose a steady 5 % of what they carry.
struct BusyRow {
    const char* name;
    std::size_t start_rung;
    std::uint32_t estimate_kbps;
    float qp;
    // The rung the session holds for the last half of its minute.
    std::size_t holds;
};

Sequence busy_screen(const BusyRow& row) {
    const float loss[] = {0.05f, 0.045f, 0.055f, 0.05f, 0.04f, 0.06f};
    std::vector<Interval> v;
    for (std::size_t i = 0; i < 120; ++i) v.push_back({60, i < kWarm ? 0.0f : loss[i % 6], row.estimate_kbps, std::nullopt});
    return {row.name, v, kWarm};
}

// While the link affords more than the rung's cap, a coarse quantiser is
// the cap's doing: the session climbs to the rung the link affords and
// keeps it. Once the link holds the budget under the cap, the same
// quantiser is the link's, and the picture sheds a rung.
TEST(LossyPath, ABusyScreensQuantiserJudgesTheLinkNotTheRungsCap) {
    const BusyRow rows[] = {
        {"540p under its cap, the link affording 720p's price: climbs", 1, 5200, 39.5f, 0},
        {"720p under its cap, the link affording it: holds", 0, 5200, 40.5f, 0},
        // 540p's cap holds the budget again: one rung, not the whole ladder.
        {"720p under a link that affords less than its cap: sheds a rung", 0, 2500, 41.0f, 1},
    };
    for (const BusyRow& row : rows) {
        SCOPED_TRACE(row.name);
        const auto seen = run(busy_screen(row), Encoder{row.start_rung, row.qp, 3});
        for (std::size_t i = seen.size() / 2; i < seen.size(); ++i) EXPECT_EQ(seen[i].rung, row.holds) << i << "\n" << story(seen);
    }
}

}  // namespace
}  // namespace halvern::core::quality
