/*
 * Checks the arithmetic that turns a picture size, a rung and what is known of the network into
 * bitrates in kbps. The functions build on one another: a source is fitted to a rung, the picture
 * gets a reference rate, and ratios and the frame rate turn that into a price and an absorb cap,
 * from which budgets, climbs and probe ceilings follow. Expected numbers are whole kbps with the
 * fraction cut off. Many cases sit right on a limit, so a change of rounding or comparison shows
 * up here.
 */
#include "core/quality/quality/prices.hpp"

#include <gtest/gtest.h>

#include <array>
#include <limits>

namespace halvern::core::quality {
namespace {

constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
constexpr QualityChoice kBest{QualityChoice::Kind::Best};
constexpr QualityChoice kBalanced{QualityChoice::Kind::Balanced};
constexpr QualityChoice kLow{QualityChoice::Kind::Low};

struct Fixture {
    QualityPolicy policy = builtin_quality_policy();
    PriceInputs in;
    Fixture() {
        in.source = {1920, 1080};
        // The ladder in force is an input of its own beside the policy, so it has to be filled in
        // before a function that picks a rung by index.
        in.ladder_in_force = policy.ladder;
    }
};

TEST(RungPrices, ReferenceTakesTheNearestRowAndTheEarlierOnATie) {
    struct Case {
        std::uint32_t w, h, kbps;
    };
    // Prices grow with the pixel count at the rate of the chosen row. 100 x 100 takes the rate of
    // 640 x 360: 300 x 10000 / 230400 = 13.02, cut to 13. The tie keeps that rate too: 300 x
    // 393600 / 230400 = 512.5, cut to 512.
    const Case cases[] = {
        {1920, 1080, 2073}, {960, 540, 540},  {640, 360, 300}, {2560, 1080, 2750}, {100, 100, 13},
        {656, 600, 512},  // 393,600 pixels: as far from row 1 as from row 2; row 1 wins
        {900, 720, 659},  {0, 0, 0},          {7680, 4320, 12000},
        {kMax, kMax, kMax},  // the product saturates
    };
    for (const auto& c : cases) EXPECT_EQ(reference_kbps(c.w, c.h), c.kbps) << c.w << "x" << c.h;
}

TEST(RungPrices, FitToRungScalesRoundsAndKeepsSizesEven) {
    struct Case {
        PictureSize source;
        std::uint32_t max_h;
        PictureSize want;
    };
    // A source lower than the rung is not scaled up, but odd sides still go down to even: 1365 x
    // 767 becomes 1364 x 766. No side ends under 2, even from 0. 1366 x 768 at 360 gives a width
    // of 640.3, cut to 640.
    const Case cases[] = {
        {{1920, 1080}, 720, {1280, 720}},
        {{1366, 768}, 360, {640, 360}},
        {{1280, 1024}, 720, {900, 720}},
        {{1365, 767}, 1080, {1364, 766}},
        {{0, 0}, 720, {2, 2}},
        {{1, 2}, 720, {2, 2}},
        {{3, 5}, 720, {2, 4}},
        {{1000, 1}, 720, {1000, 2}},
        // A width past 2^31 is scaled to fit 2^31 - 1, then made even.
        {{kMax, 1}, 720, {2147483646u, 2}},
        {{kMax, 0}, 720, {2147483646u, 2}},
        {{kMax, kMax}, 2160, {2160, 2160}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fit_to_rung(c.source, c.max_h), c.want) << c.source.width << "x" << c.source.height << "@"
                                                          << c.max_h;
    }
}

TEST(RungPrices, TheBuiltInLadderOnA1080pSource) {
    const Fixture f;
    struct Row {
        PictureSize picture;
        std::uint32_t reference, best, balanced, low, absorb;
    };
    // Price columns are the reference times a ratio: on the top rung 1000 times 1.5, 0.75, 0.5 and
    // 3.5. The last three rungs give the same picture and reference, so their falling prices come
    // from the frame rate alone.
    const std::array<Row, 5> rows{{
        {{1280, 720}, 1000, 1500, 750, 500, 3500},
        {{960, 540}, 540, 810, 405, 270, 1890},
        {{640, 360}, 300, 450, 225, 150, 1050},
        {{640, 360}, 300, 318, 159, 106, 742},
        {{640, 360}, 300, 232, 116, 77, 542},
    }};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Rung& rung = f.policy.ladder[i];
        const auto& r = rows[i];
        SCOPED_TRACE(rung_text(rung));
        const auto picture = fit_to_rung(f.in.source, rung.max_h);
        EXPECT_EQ(picture, r.picture);
        EXPECT_EQ(reference_kbps(picture.width, picture.height), r.reference);
        EXPECT_EQ(quality_price_kbps(f.policy, kBest, f.in.source, rung), r.best);
        EXPECT_EQ(quality_price_kbps(f.policy, kBalanced, f.in.source, rung), r.balanced);
        EXPECT_EQ(quality_price_kbps(f.policy, kLow, f.in.source, rung), r.low);
        EXPECT_EQ(absorb_cap_kbps(f.policy, f.in.source, rung), r.absorb);
    }
    EXPECT_EQ(quality_price_kbps(f.policy, {QualityChoice::Kind::Explicit, 2.0f}, f.in.source, f.policy.ladder[0]),
              2000u);

    auto other_exp = f.policy;
    // With an exponent of 1 the factor is the plain share of 30 fps: 15 fps gives 0.5, and 225 x
    // 0.5 = 112.5 is cut to 112.
    other_exp.fps_factor_exp = 1.0;
    EXPECT_DOUBLE_EQ(fps_factor(other_exp, 15), 0.5);
    EXPECT_EQ(quality_price_kbps(other_exp, kBalanced, f.in.source, {360, 15}), 112u);

    // A picture far past the table saturates the prices.
    const PictureSize wide{2147483647u, 2160};
    // The best price still fits in 32 bits here. The absorb cap, at 3.5 in place of 1.5 times the
    // same reference, does not and stops at the maximum.
    EXPECT_EQ(quality_price_kbps(f.policy, kBest, wide, {2160, 30}), 2516582397u);
    EXPECT_EQ(absorb_cap_kbps(f.policy, wide, {2160, 30}), kMax);
    EXPECT_EQ(quality_price_kbps(f.policy, {QualityChoice::Kind::Explicit, 1e30f}, f.in.source, {720, 30}), kMax);
    // Converting a NaN, a negative or a too large double to an unsigned integer is undefined in
    // C++, so these must be caught before the cast.
    EXPECT_EQ(saturated_kbps(std::numeric_limits<double>::quiet_NaN()), 0u);
    EXPECT_EQ(saturated_kbps(-5.0), 0u);
    EXPECT_EQ(saturated_kbps(1e300), kMax);
    EXPECT_EQ(saturated_kbps(562.9), 562u);
}

TEST(RungPrices, TheBudgetFollowsTheNetworkWithinTheRungsBounds) {
    struct Case {
        const char* what;
        std::size_t rung;
        bool flowing;
        std::uint32_t estimate, informative, capacity;
        bool hold, follows;
        double spend;
        std::vector<std::uint32_t> egress;
        PictureSize source;
        std::uint32_t want;
    };
    const PictureSize hd{1920, 1080};
    // Evidence counts at 90 percent: an estimate of 1000 gives 900, and 5000 gives 4500, which the
    // absorb cap cuts to 3500. The exploration cap builds on the largest recent egress: 200 + 1000
    // x 1.25 = 1450, of which 90 percent is 1305. The share is written as a widened 0.4f because
    // that is slightly more than the double 0.4, and the case has to meet a limit kept as a float.
    const Case cases[] = {
        {"no media yet: the price, raised to 120", 4, false, 5000, 0, 0, false, false, 0, {}, hd, 120},
        {"no media yet on the top rung", 0, false, 0, 0, 0, false, false, 0, {}, hd, 750},
        {"an estimate of 0 reads as no media", 0, true, 0, 0, 0, false, false, 0, {}, hd, 750},
        {"the estimate, capped at the absorb cap", 0, true, 5000, 0, 0, false, false, 0, {}, hd, 3500},
        {"the estimate's share", 0, true, 1000, 0, 0, false, false, 0, {}, hd, 900},
        {"the informative floor above the estimate", 0, true, 1000, 2000, 0, false, false, 0, {}, hd, 1800},
        {"capacity counts only while a collapse is held", 0, true, 1000, 0, 3000, false, false, 0, {}, hd, 900},
        {"capacity while held", 0, true, 1000, 0, 3000, true, false, 0, {}, hd, 2700},
        {"the bare estimate while the budget follows it", 0, true, 1000, 2000, 3000, true, true, 0, {}, hd, 900},
        {"the exploration cap at the trying share", 0, true, 5000, 0, 0, false, false, static_cast<double>(0.4f),
         {400, 1000, 700}, hd, 1305},
        {"exploration off just under the trying share", 0, true, 5000, 0, 0, false, false, 0.39, {1000}, hd, 3500},
        {"the loaded share of the evidence in the exploration cap", 0, true, 5000, 2000, 0, false, false, 1.0,
         {100}, hd, 1642},  // 200 + 1300 x 1.25 = 1825, 90 % of it
        {"a 0 x 0 source", 0, true, 5000, 0, 0, false, false, 0, {}, {0, 0}, 120},
        {"a rung index past the end reads the last rung", 9, false, 0, 0, 0, false, false, 0, {}, hd, 120},
        {"the largest estimate under a vast absorb cap (559240532 x 3.5)", 0, true, kMax, 0, 0, false, false, 0, {},
         {2147483647u, 720}, 1957341862u},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.in.source = c.source;
        f.in.rung_index = c.rung;
        f.in.media_flowing = c.flowing;
        f.in.estimate_kbps = c.estimate;
        f.in.informative_kbps = c.informative;
        f.in.capacity_kbps = c.capacity;
        f.in.collapse_hold = c.hold;
        f.in.budget_follows_estimate = c.follows;
        f.in.spend = c.spend;
        f.in.recent_egress = c.egress;
        EXPECT_EQ(rung_budget_kbps(f.policy, f.in), c.want) << c.what;
    }
}

TEST(RungPrices, TheFittingRungIsTheFirstAffordableFromTheCurrentDown) {
    Fixture f;
    // A rung fits when the budget covers 1.5 times its balanced price. 600 is under 1125 and 607.5
    // but over 337.5, so the third rung is taken.
    EXPECT_EQ(fitting_rung_index(f.policy, f.in, 600), 2u);  // 1125 and 607.5 above, 337.5 not
    EXPECT_EQ(fitting_rung_index(f.policy, f.in, 1125), 0u);
    EXPECT_EQ(fitting_rung_index(f.policy, f.in, 1124), 1u);
    // When no rung is affordable the last one is returned, so the result is always a usable index.
    EXPECT_EQ(fitting_rung_index(f.policy, f.in, 0), 4u);
    f.in.rung_index = 3;
    EXPECT_EQ(fitting_rung_index(f.policy, f.in, 100000), 3u) << "never above the current rung";
    f.in.rung_index = 7;
    EXPECT_EQ(fitting_rung_index(f.policy, f.in, 100000), 4u);
}

TEST(RungPrices, AClimbIsAffordableOnThePriceOrWhatTheContentCosts) {
    Fixture f;
    // Four times fewer pixels than 720p, which is why the same content is expected to cost four
    // times as much there.
    const double pixels_360 = 640.0 * 360;
    // The price alone: 750 x 1.5.
    EXPECT_TRUE(rung_affordable(f.policy, f.in, 0, 1125, pixels_360, 30, false));
    EXPECT_FALSE(rung_affordable(f.policy, f.in, 0, 1124.9, pixels_360, 30, false));

    // The content at 500 kbps on 360p@30 costs four times that on 720p@30.
    f.in.produced_avg_kbps = 500;
    struct Case {
        std::optional<float> qp;
        double needed;
    };
    // What is needed is the higher of two sums, each times 1.5: the price, and the content's 2000
    // scaled by its QP. At QP 24 the content needs 2000 x 0.5 x 1.5 = 1500; at QP 0 it falls far
    // below the price's 1125, which then decides.
    const Case cases[] = {
        {std::nullopt, 3000},  // 2000 x 1.5
        {36.0f, 3000},         // a coarse picture never raises the factor above 1
        {24.0f, 1500},         // six under qp_up halves it
        {0.0f, 1125},          // the price holds when the content is cheaper
    };
    for (const auto& c : cases) {
        f.in.qp = c.qp;
        EXPECT_TRUE(rung_affordable(f.policy, f.in, 0, c.needed, pixels_360, 30, true)) << c.needed;
        EXPECT_FALSE(rung_affordable(f.policy, f.in, 0, c.needed - 0.5, pixels_360, 30, true)) << c.needed;
    }
    // A current picture without pixels gives no number: the price stands.
    f.in.produced_avg_kbps = 0;
    f.in.qp.reset();
    EXPECT_TRUE(rung_affordable(f.policy, f.in, 0, 1125, 0, 30, true));
}

TEST(RungPrices, TheProbeCeilingAndTheTopClimbPrice) {
    Fixture f;
    EXPECT_EQ(top_climb_price_kbps(f.policy, f.in.source), 600u);  // 562.5 -> 562 -> raised to 600
    f.in.probe_opening = true;
    f.in.capacity_evidence_seen = true;
    f.in.capacity_kbps = 1000;
    EXPECT_EQ(probe_ceiling_kbps(f.policy, f.in), 3500u);
    f.in.probe_opening = false;
    // Past the opening the ceiling is a multiple of the capacity, here twice 1000. The informative
    // rate of 5000 set next lifts it until the absorb cap of 3500 stops it.
    EXPECT_EQ(probe_ceiling_kbps(f.policy, f.in), 2000u);
    f.in.informative_kbps = 5000;
    EXPECT_EQ(probe_ceiling_kbps(f.policy, f.in), 3500u);
    // Without capacity evidence the best estimate is used instead, and the informative 5000 still
    // set above no longer counts.
    f.in.capacity_evidence_seen = false;
    f.in.best_estimate_kbps = 100;
    EXPECT_EQ(probe_ceiling_kbps(f.policy, f.in), 600u) << "never under the top rung's climb price";
    f.in.best_estimate_kbps = kMax;
    EXPECT_EQ(probe_ceiling_kbps(f.policy, f.in), 3500u) << "the multiple saturates";

    EXPECT_FALSE(below_top_climb_price(f.policy, f.in));
    f.in.best_estimate_kbps = 599;
    EXPECT_TRUE(below_top_climb_price(f.policy, f.in));
    f.in.capacity_evidence_seen = true;
    f.in.capacity_peak_kbps = 600;
    // With evidence seen, the peak takes the place of the estimate of 599. Exactly 600 meets the
    // price, so it is not below it.
    EXPECT_FALSE(below_top_climb_price(f.policy, f.in));

    auto big = f.policy;
    big.ladder = {{2160, 60}};
    big.absorb_ratio = 8;
    big.up_headroom = 4;
    big.probe_capacity_multiple = 1;
    // The climb price is kept between 600 and 12000: this ladder runs into the upper end, and a
    // source without pixels into the lower.
    EXPECT_EQ(top_climb_price_kbps(big, {3840, 2160}), 12000u);
    EXPECT_EQ(top_climb_price_kbps(big, {0, 0}), 600u);
}

TEST(RungPrices, TheSessionStartsAt750AndTellsACeilingOf3500) {
    auto policy = builtin_quality_policy();
    EXPECT_EQ(start_budget_kbps(policy), 750u);
    EXPECT_EQ(ladder_ceiling_kbps(policy), 3500u);
    policy.start_rung_index = 2;
    // The start budget needs no source and matches the balanced price of the rung on a 1080p
    // source. It is not raised to 120 as the running budget is: the 360p rung at 8 fps below gives
    // 116.
    EXPECT_EQ(start_budget_kbps(policy), 225u);
    policy.ladder = {{2160, 60}, {360, 8}};
    policy.absorb_ratio = 8;
    policy.start_rung_index = 1;
    // The ceiling comes from the absorb cap of the top rung, whatever the start rung is, and is
    // held between 600 and 12000 like the climb price.
    EXPECT_EQ(ladder_ceiling_kbps(policy), 12000u);
    EXPECT_EQ(start_budget_kbps(policy), 116u);
    policy.ladder = {{144, 1}};
    policy.absorb_ratio = 1;
    EXPECT_EQ(ladder_ceiling_kbps(policy), 600u);
}

}  // namespace
}  // namespace halvern::core::quality
