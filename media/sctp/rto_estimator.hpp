#pragma once
// The retransmission timeout (RFC 9260 section 6.3.1, after RFC 6298):
//
//   first measurement R:  SRTT = R, RTTVAR = R/2
//   later measurements:   RTTVAR = 3/4 RTTVAR + 1/4 |SRTT - R'|
//                         SRTT   = 7/8 SRTT   + 1/8 R'
//   RTO = SRTT + 4 RTTVAR, held between RTO.Min and RTO.Max.
//
// A timer expiry doubles the RTO up to RTO.Max ("back off the timer"); the
// next measurement computes it afresh.

#include "media/common/time.hpp"

namespace pelago::sctp {

class RtoEstimator {
public:
    RtoEstimator(Duration initial, Duration min, Duration max) : rto_(initial), min_(min), max_(max) {}

    void measure(Duration rtt);
    void back_off();

    [[nodiscard]] Duration rto() const { return rto_; }
    [[nodiscard]] Duration srtt() const { return srtt_; }
    [[nodiscard]] bool has_measurement() const { return measured_; }

private:
    Duration rto_;
    Duration min_;
    Duration max_;
    Duration srtt_{};
    Duration rttvar_{};
    bool measured_ = false;
};

}  // namespace pelago::sctp
