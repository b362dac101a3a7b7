// The bound on offer proofs checked per second, and its warning.

#include "core/admission/admission/offer_rate.hpp"

#include <gtest/gtest.h>

#include "base/log/capture_sink.hpp"
#include "core/admission/admission/verdict.hpp"

namespace halvern::core::admission {
namespace {

constexpr std::string_view kBusy =
    "admission: more offers with a proof than the PC checks per second; refused busy (warned once a minute)";

TEST(OfferRateBucket, ABurstOfTwentyThenBusyWarnedOnceAMinute) {
    log::ScopedCapture logs;
    OfferRateBucket bucket;
    // Takes until the bucket refuses at `now`; gives how many it let through.
    auto drain = [&](std::uint64_t now) {
        int taken = 0;
        while (bucket.take(now)) ++taken;
        return taken;
    };
    EXPECT_EQ(drain(1'000), 20);
    ASSERT_EQ(logs->find(kAdmissionTarget, kBusy).size(), 1u);
    EXPECT_EQ(logs->find(kAdmissionTarget, kBusy)[0].field_text("rate"), "20");
    // Refilled and spent again within the minute: refused, no new warning.
    EXPECT_EQ(drain(60'999), 20);
    EXPECT_FALSE(bucket.take(60'999));
    EXPECT_EQ(logs->find(kAdmissionTarget, kBusy).size(), 1u);
    // A minute after the warning: warned again.
    EXPECT_EQ(drain(61'000), 0);
    EXPECT_EQ(logs->find(kAdmissionTarget, kBusy).size(), 2u);
}

}  // namespace
}  // namespace halvern::core::admission
