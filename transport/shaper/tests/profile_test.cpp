/*
 * Checks how a LinkProfile becomes text, link configurations and generator states, and how a
 * LinkShaper handle keeps the profile it is given. The first three tests call functions on values
 * built in place and share nothing. The last one takes a single handle through a fixed sequence,
 * where each expected generation and profile depends on the calls before it. Expected texts and
 * error messages are compared exactly, so a change of wording or number format fails here.
 */
#include "transport/shaper/profile.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace halvern::transport::shaper {
namespace {

using netem::Duration;

// An unset rate or queue prints as unlimited, an unset burst or seed as a dash, and probabilities
// carry four decimals.
TEST(LinkProfile, TextForm) {
    EXPECT_EQ(profile_text({}),
              "egress[rate=unlimited queue=unlimited delay=0ms jitter=0ms loss=0.0000 burst=-] "
              "ingress[delay=0ms jitter=0ms loss=0.0000] blackout=false seed=-");
    const LinkProfile full{.egress_rate_kbps = 2000,
                           .egress_queue_ms = 200,
                           .egress_queue_bytes = 64000,
                           .egress_burst = BurstLoss{0.01, 0.25, 0.9},
                           .egress_delay_ms = 50,
                           .egress_jitter_ms = 5,
                           .egress_loss = 0.05,
                           .seed = 42,
                           .ingress_delay_ms = 30,
                           .ingress_jitter_ms = 2,
                           .ingress_loss = 0.125,
                           .blackout = true};
    // Both queue limits are set, yet only 200ms is printed: the delay limit hides the 64000 bytes,
    // as it does in the link configuration tested below.
    EXPECT_EQ(profile_text(full),
              "egress[rate=2000kbps queue=200ms delay=50ms jitter=5ms loss=0.0500 burst=(g2b=0.0100,b2g=0.2500,"
              "bad=0.9000)] ingress[delay=30ms jitter=2ms loss=0.1250] blackout=true seed=42");
    LinkProfile bytes_only;
    bytes_only.egress_queue_bytes = 64000;
    // The space inside the searched text pins the end of the field, so further digits or another
    // unit would not match.
    EXPECT_NE(profile_text(bytes_only).find("queue=64000B "), std::string::npos);
}

TEST(LinkProfile, LinksItAsksFor) {
    struct Row {
        const char* name;
        LinkProfile profile;
        netem::Queue queue;
        netem::Loss loss;
    };
    // In the burst row egress_loss is unset, so the third Gilbert-Elliott number, the loss in the
    // good state, comes out as 0.0 while 0.7 applies in the bad state.
    const Row rows[] = {
        {"both queue limits: the delay wins",
         {.egress_queue_ms = 100, .egress_queue_bytes = 5000},
         netem::queue::Delay{Duration::from_millis(100)},
         netem::loss::None{}},
        {"bytes only", {.egress_queue_bytes = 5000}, netem::queue::Bytes{5000}, netem::loss::None{}},
        {"burst without good-state loss",
         {.egress_burst = BurstLoss{0.1, 0.2, 0.7}},
         netem::queue::Unlimited{},
         netem::loss::GilbertElliott{0.1, 0.2, 0.0, 0.7}},
        {"random loss", {.egress_loss = 0.05}, netem::queue::Unlimited{}, netem::loss::Bernoulli{0.05}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto egress = egress_link_config(row.profile);
        EXPECT_EQ(egress.queue, row.queue);
        EXPECT_EQ(egress.loss, row.loss);
        // No row sets a rate, so capacity stays unlimited throughout; this and the checks after it
        // must hold whichever queue or loss is chosen.
        EXPECT_EQ(egress.capacity, netem::Capacity{netem::capacity::Unlimited{}});
        EXPECT_EQ(egress.overhead_bytes, 28u);
        EXPECT_EQ(egress.loss_at, netem::LossAt::Departure);
        EXPECT_FALSE(egress.reorder);
    }
    // The two directions get different numbers, delay 50 against 20 and jitter 4 against 3, so a
    // mix-up between them would show.
    const LinkProfile p{.egress_rate_kbps = 2000,
                        .egress_delay_ms = 50,
                        .egress_jitter_ms = 4,
                        .ingress_delay_ms = 20,
                        .ingress_jitter_ms = 3,
                        .ingress_loss = 0.02};
    const auto egress = egress_link_config(p);
    EXPECT_EQ(egress.capacity, netem::Capacity{netem::capacity::Rate{2000}});
    EXPECT_EQ(egress.delay, Duration::from_millis(50));
    EXPECT_EQ(egress.jitter, Duration::from_millis(4));
    const auto ingress = ingress_link_config(p);
    // The 2000 kbps belongs to egress alone and must not limit the ingress link.
    EXPECT_EQ(ingress.capacity, netem::Capacity{netem::capacity::Unlimited{}});
    EXPECT_EQ(ingress.queue, netem::Queue{netem::queue::Unlimited{}});
    EXPECT_EQ(ingress.delay, Duration::from_millis(20));
    EXPECT_EQ(ingress.jitter, Duration::from_millis(3));
    EXPECT_EQ(ingress.loss, netem::Loss{netem::loss::Bernoulli{0.02}});
}

TEST(LinkProfile, GeneratorStates) {
    EXPECT_EQ(kDefaultSeed, 7'090'194'561'596'615'790ull);
    // Each direction XORs the seed with its own constant before the splitmix64 step. Changing
    // either constant would change the random sequence that a given seed replays.
    EXPECT_EQ(egress_generator_state(kDefaultSeed), netem::splitmix64_state(kDefaultSeed ^ 0xCBEA95B5BA5E25A6));
    EXPECT_EQ(ingress_generator_state(kDefaultSeed), netem::splitmix64_state(kDefaultSeed ^ 0xC8C3BC69FC7B96CC));
    // One seed must still give the two links different states, or their random draws would run in
    // step.
    EXPECT_NE(egress_generator_state(1), ingress_generator_state(1));
}

TEST(LinkShaperHandle, GenerationsAndRefusals) {
    LinkShaper shaper;
    EXPECT_EQ(shaper.generation(), 0u);
    ASSERT_TRUE(shaper.set_profile({.blackout = true}).has_value());
    EXPECT_EQ(shaper.generation(), 1u);
    EXPECT_TRUE(shaper.profile().blackout);

    // Three refusals follow: above the range, not a number, and below it. Each message names the
    // member and the value.
    auto refused = shaper.set_profile({.egress_loss = 1.5});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(), "egress_loss is not a probability in [0, 1]: 1.5");
    // NaN compares false with everything, so a test for "below 0 or above 1" alone would let it
    // through. g2b is valid here, which makes b2g the member named.
    refused = shaper.set_profile({.egress_burst = BurstLoss{0.1, std::nan(""), 1}});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(), "egress_burst.b2g is not a probability in [0, 1]: NaN");
    refused = shaper.set_profile({.ingress_loss = -0.5});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(), "ingress_loss is not a probability in [0, 1]: -0.5");
    // After three refusals the handle still has generation 1 and the blackout profile: a refused
    // profile leaves both untouched.
    EXPECT_EQ(shaper.generation(), 1u);
    EXPECT_TRUE(shaper.profile().blackout);

    // Numbers start at 0 and each call hands out the next, so after 0 and 1 the count is 2.
    EXPECT_EQ(shaper.take_socket_number(), 0u);
    EXPECT_EQ(shaper.take_socket_number(), 1u);
    EXPECT_EQ(shaper.sockets(), 2u);
}

}  // namespace
}  // namespace halvern::transport::shaper
