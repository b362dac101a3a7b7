#include "media/bwe/acked_bitrate.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace pelago::bwe {

void AckedBitrateEstimator::update(Instant t, std::uint64_t size, Instant sent) {
    using std::chrono::microseconds;
    const Duration delay = t - sent;
    if (previous_ && t < *previous_) {
        bytes_ = 0;
        span_ = Duration::zero();
        longest_gap_ = Duration::zero();
        previous_ = t;
        window_start_ = t;
        latest_wait_ = Duration::zero();
        return;
    }
    lowest_delay_ = lowest_delay_ ? std::min(*lowest_delay_, delay) : delay;
    const Duration wait = delay - *lowest_delay_;
    const Duration window = estimate_ ? kWindow : kInitialWindow;
    Duration gap{};
    if (previous_) {
        gap = t - *previous_;
        span_ += gap;
        longest_gap_ = std::max(longest_gap_, gap);
        if (gap >= window) {
            bytes_ = 0;
            span_ = std::chrono::duration_cast<microseconds>(span_) % std::chrono::duration_cast<microseconds>(window);
            longest_gap_ = Duration::zero();
            // The window counts on from within the silence.
            window_start_ = t - span_;
        }
    }
    if (span_ >= window) {
        const std::uint64_t closed = bytes_;
        const double sample = static_cast<double>(closed) * 8 / std::chrono::duration<double>(window).count();
        const bool paused = 2 * longest_gap_ >= window;
        // The closed window's last packet arrived at `previous_`.
        const bool held_back = window_start_ && latest_wait_ >= *previous_ - *window_start_;
        span_ -= window;
        bytes_ = size;
        // What the closing gap left over opens the next window: a pause it
        // ends is that window's too.
        longest_gap_ = span_ > Duration::zero() ? gap : Duration::zero();
        window_start_ = t - span_;
        take_sample(sample, closed, !paused && held_back);
    } else {
        bytes_ += size;
        if (!window_start_) window_start_ = t;
    }
    previous_ = t;
    latest_wait_ = wait;
}

void AckedBitrateEstimator::take_sample(double sample, std::uint64_t bytes_in_window, bool telling) {
    if (bytes_in_window >= kTellingWindow && telling) latest_window_ = sample;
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
