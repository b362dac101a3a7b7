/*
 * Keeps a token bucket that refills from the caller's clock: 20 takes pass at once from a full
 * bucket, then one per 50 ms.
 */
#include "core/admission/admission/offer_rate.hpp"

#include <algorithm>

#include "base/log/log.hpp"
#include "core/admission/admission/verdict.hpp"

namespace halvern::core::admission {

bool OfferRateBucket::take(std::uint64_t now_ms) {
    if (last_ms_ && now_ms > *last_ms_) {
        tokens_ = std::min(kTokens, tokens_ + static_cast<double>(now_ms - *last_ms_) * kPerMs);
    }
    // The stored time only moves forward, so an earlier now_ms refills nothing and no interval is
    // counted twice.
    if (!last_ms_ || now_ms > *last_ms_) last_ms_ = now_ms;
    if (tokens_ >= 1.0) {
        tokens_ -= 1.0;
        return true;
    }
    if (!warned_ms_ || now_ms - *warned_ms_ >= kWarnEveryMs) {
        warned_ms_ = now_ms;
        HLOG_WARN(kAdmissionTarget,
                  "admission: more offers with a proof than the PC checks per second; refused busy (warned once a "
                  "minute)",
                  {"rate", 20});
    }
    return false;
}

}  // namespace halvern::core::admission
