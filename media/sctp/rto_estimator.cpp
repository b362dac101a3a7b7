#include "media/sctp/rto_estimator.hpp"

#include <algorithm>

namespace pelago::sctp {

void RtoEstimator::measure(Duration rtt) {
    if (rtt < Duration::zero()) return;
    if (!measured_) {
        srtt_ = rtt;
        rttvar_ = rtt / 2;
        measured_ = true;
    } else {
        Duration diff = srtt_ > rtt ? srtt_ - rtt : rtt - srtt_;
        rttvar_ = (rttvar_ * 3 + diff) / 4;
        srtt_ = (srtt_ * 7 + rtt) / 8;
    }
    // "If the computed RTO ... G is the clock granularity": our clock has
    // nanoseconds, so 4 RTTVAR alone counts.
    rto_ = std::clamp(srtt_ + rttvar_ * 4, min_, max_);
}

void RtoEstimator::back_off() { rto_ = std::min(rto_ * 2, max_); }

}  // namespace pelago::sctp
