/*
 * Folds the acknowledged rate of each cut into a running mean and spread, restarting when the rate
 * falls far below the band.
 */
#include "media/bwe/link_capacity.hpp"

#include <algorithm>

namespace pelago::bwe {

void LinkCapacity::on_decrease(double acked) {
    if (far_below(acked)) {
        reset_to(acked);
    } else if (mean_) {
        const double d = acked - *mean_;
        *mean_ += kSmoothing * d;
        variance_ = (variance_ + kSmoothing * d * d) * 0.05;
        deviation_ = std::max(std::sqrt(variance_), kMinSpread * *mean_);
    } else {
        mean_ = acked;
    }
}

void LinkCapacity::reset_to(double acked) {
    // Before the first cut there is no mean to replace.
    if (!mean_) return;
    mean_ = acked;
    variance_ = 0;
    deviation_ = 0;
}

}  // namespace pelago::bwe
