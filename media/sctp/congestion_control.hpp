#pragma once
// Congestion control of the one path (RFC 9260 section 7.2):
//
// - initial cwnd = min(4 MTU, max(2 MTU, 4380 bytes)); ssthresh starts at the
//   peer's a_rwnd;
// - slow start (cwnd <= ssthresh): when a SACK advances the cumulative ack
//   and the window was fully used, cwnd grows by min(bytes acked, MTU);
// - congestion avoidance: partial_bytes_acked collects acknowledged bytes;
//   once it reaches cwnd (with the window fully used) cwnd grows by one MTU;
// - fast retransmit: ssthresh = max(cwnd/2, 4 MTU), cwnd = ssthresh, and
//   fast recovery until the highest outstanding TSN at entry is acked
//   (no further reduction meanwhile, section 7.2.4);
// - T3-rtx expiry: ssthresh = max(cwnd/2, 4 MTU), cwnd = 1 MTU;
// - idle: "the cwnd of the transport address SHOULD be adjusted to
//   max(cwnd/2, 4*MTU) per RTO" without data sent (section 7.2.1).

#include <cstddef>
#include <cstdint>

#include "media/sctp/tsn.hpp"

namespace pelago::sctp {

class CongestionControl {
public:
    CongestionControl(std::size_t mtu, std::size_t peer_rwnd);

    // A SACK acknowledged `acked` new bytes; `cum_advanced` when it moved the
    // cumulative ack; `full_window` when the flight filled cwnd before it.
    void on_ack(std::size_t acked, bool cum_advanced, bool full_window, Tsn cumulative);
    // Fast retransmit of chunks up to `highest_outstanding`.
    void on_fast_retransmit(Tsn highest_outstanding);
    void on_retransmission_timeout();
    // The path carried no data for `rtos` retransmission timeouts.
    void on_idle(int rtos);

    [[nodiscard]] std::size_t cwnd() const { return cwnd_; }
    [[nodiscard]] std::size_t ssthresh() const { return ssthresh_; }
    [[nodiscard]] bool in_fast_recovery() const { return fast_recovery_; }

private:
    std::size_t mtu_;
    std::size_t cwnd_;
    std::size_t ssthresh_;
    std::size_t partial_bytes_acked_ = 0;
    bool fast_recovery_ = false;
    Tsn fast_recovery_exit_ = 0;
};

}  // namespace pelago::sctp
