#include "media/bwe/acked_bitrate.hpp"

#include <chrono>
#include <cmath>

namespace pelago::bwe {

void AckedBitrateEstimator::update(Instant t, std::uint64_t size) {
    using std::chrono::microseconds;
    if (previous_ && t < *previous_) {
        bytes_ = 0;
        span_ = Duration::zero();
        previous_ = t;
        return;
    }
    const Duration window = estimate_ ? kWindow : kInitialWindow;
    if (previous_) {
        const Duration gap = t - *previous_;
        span_ += gap;
        if (gap >= window) {
            bytes_ = 0;
            span_ = std::chrono::duration_cast<microseconds>(span_) % std::chrono::duration_cast<microseconds>(window);
        }
    }
    previous_ = t;
    if (span_ >= window) {
        const std::uint64_t closed = bytes_;
        const double sample = static_cast<double>(closed) * 8 / std::chrono::duration<double>(window).count();
        span_ -= window;
        bytes_ = size;
        take_sample(sample, closed);
    } else {
        bytes_ += size;
    }
}

void AckedBitrateEstimator::take_sample(double sample, std::uint64_t bytes_in_window) {
    if (bytes_in_window >= kTellingWindow) latest_window_ = sample;
    // The sample's uncertainty is relative to the estimate: a zero estimate
    // (a first window of empty packets) gives it no scale, so the sample
    // starts the estimate afresh.
    if (!estimate_ || *estimate_ == 0) {
        estimate_ = sample;
        return;
    }
    // A small window below the estimate says less about the path.
    const double scale = bytes_in_window < kTellingWindow && sample < *estimate_ ? 25 : 10;
    const double uncertainty = scale * std::fabs(*estimate_ - sample) / *estimate_;
    const double sample_var = uncertainty * uncertainty;
    const double pred_var = variance_ + 5;
    const double blended = (sample * pred_var + *estimate_ * sample_var) / (pred_var + sample_var);
    estimate_ = std::ceil(std::fmax(blended, kMinEstimate));
    variance_ = pred_var * sample_var / (pred_var + sample_var);
}

}  // namespace pelago::bwe
