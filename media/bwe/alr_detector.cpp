#include "media/bwe/alr_detector.hpp"

#include <fmt/format.h>

#include "media/common/log.hpp"

namespace pelago::bwe {

namespace {
constexpr const char* kAlrTarget = "pelago::bwe_::alr_detector::detector";
}

AlrDetector::AlrDetector(double start_bitrate) : budget_(kUsageRatio * start_bitrate, true) {}

void AlrDetector::alr_detector_update(std::uint64_t bytes, Instant now) {
    if (!last_update_) {
        last_update_ = now;
        return;
    }
    const Duration elapsed = now > *last_update_ ? now - *last_update_ : Duration::zero();
    last_update_ = now;
    budget_.update(bytes, elapsed);
    const double ratio = budget_.ratio();
    if (!started_at_) {
        if (ratio > kStartRatio) {
            started_at_ = now;
            PELAGO_TRACE(kAlrTarget, log_session_, fmt::format("ALR: Entered ALR state (ratio={:.3f} > threshold={:.3f})", ratio, kStartRatio));
        }
    } else if (ratio < kStopRatio) {
        started_at_.reset();
        PELAGO_TRACE(kAlrTarget, log_session_, fmt::format("ALR: Exited ALR state (ratio={:.3f} < threshold={:.3f})", ratio, kStopRatio));
    }
}

void AlrDetector::set_estimate(double estimate) {
    budget_.set_target_rate(kUsageRatio * estimate);
    last_target_ = estimate;
}

}  // namespace pelago::bwe
