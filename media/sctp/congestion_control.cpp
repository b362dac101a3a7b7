#include "media/sctp/congestion_control.hpp"

#include <algorithm>

namespace pelago::sctp {
namespace {
std::size_t initial_window(std::size_t mtu) { return std::min(4 * mtu, std::max<std::size_t>(2 * mtu, 4380)); }
}  // namespace


CongestionControl::CongestionControl(std::size_t mtu, std::size_t peer_rwnd)
    : mtu_(mtu), cwnd_(initial_window(mtu)), ssthresh_(std::max(peer_rwnd, 4 * mtu)) {}

void CongestionControl::on_ack(std::size_t acked, bool cum_advanced, bool full_window, Tsn cumulative) {
    if (fast_recovery_ && cumulative >= fast_recovery_exit_) fast_recovery_ = false;
    if (acked == 0) return;
    if (cwnd_ <= ssthresh_) {
        // "only when ... the Cumulative TSN Ack Point is advanced, ... the
        // congestion window is being fully utilized and the endpoint is not
        // in Fast Recovery".
        if (cum_advanced && full_window && !fast_recovery_) cwnd_ += std::min(acked, mtu_);
        return;
    }
    partial_bytes_acked_ += acked;
    if (partial_bytes_acked_ >= cwnd_ && full_window) {
        partial_bytes_acked_ -= cwnd_;
        cwnd_ += mtu_;
    }
}

void CongestionControl::on_fast_retransmit(Tsn highest_outstanding) {
    if (fast_recovery_) return;
    ssthresh_ = std::max(cwnd_ / 2, 4 * mtu_);
    cwnd_ = ssthresh_;
    partial_bytes_acked_ = 0;
    fast_recovery_ = true;
    fast_recovery_exit_ = highest_outstanding;
}

void CongestionControl::on_retransmission_timeout() {
    ssthresh_ = std::max(cwnd_ / 2, 4 * mtu_);
    cwnd_ = mtu_;
    partial_bytes_acked_ = 0;
    fast_recovery_ = false;
}

void CongestionControl::on_idle(int rtos) {
    for (int i = 0; i < rtos && cwnd_ > 4 * mtu_; ++i) cwnd_ = std::max(cwnd_ / 2, 4 * mtu_);
    partial_bytes_acked_ = 0;
}

}  // namespace pelago::sctp
