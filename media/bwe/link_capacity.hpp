#pragma once
// A running estimate of the link's capacity: the mean, variance and
// deviation of the acknowledged bitrates seen when the delay-based rate was
// cut. While a new acknowledged bitrate lies within three deviations of the
// mean, the rate controller knows it is near capacity and increases only
// additively.
//
// A measured spread is never narrower than the acknowledged rate's own
// scatter at a steady capacity (a few percent from window to window). An
// overuse spell calls `on_decrease` on every update with nearly the same
// rate, and each call keeps a twentieth of the variance, so without the
// floor the band shrank to nothing within one spell: no acknowledged rate
// was ever "within" it, the climb back stayed multiplicative (8 % a second)
// into the queue, and the rate swung to 1.2 to 1.26 times the capacity
// every cycle.

#include <cmath>
#include <optional>

namespace pelago::bwe {

class LinkCapacity {
public:
    static constexpr double kSmoothing = 0.95;
    // The least deviation of a measured spread, as a share of the mean:
    // three of them are 5 % of it.
    static constexpr double kMinSpread = 0.05 / 3;

    // An acknowledged bitrate seen at a decrease.
    void on_decrease(double acked);
    // Starts afresh from `acked` (variance and deviation 0) when the
    // capacity is known.
    void reset_to(double acked);

    [[nodiscard]] bool known() const { return mean_.has_value(); }
    [[nodiscard]] std::optional<double> mean() const { return mean_; }
    [[nodiscard]] double variance() const { return variance_; }
    [[nodiscard]] double deviation() const { return deviation_; }
    // Known, with a deviation, and `acked` below mean - 3 deviations.
    [[nodiscard]] bool far_below(double acked) const {
        return mean_ && deviation_ != 0 && acked < *mean_ - 3 * deviation_;
    }
    [[nodiscard]] bool far_above(double acked) const {
        return mean_ && deviation_ != 0 && acked > *mean_ + 3 * deviation_;
    }
    [[nodiscard]] bool within(double acked) const {
        return mean_ && acked >= *mean_ - 3 * deviation_ && acked <= *mean_ + 3 * deviation_;
    }

private:
    std::optional<double> mean_;
    double variance_ = 0;
    double deviation_ = 0;
};

}  // namespace pelago::bwe
