// Graceful shutdown (RFC 9260 section 9.2): SHUTDOWN once everything sent is
// acknowledged, SHUTDOWN ACK once the peer's data is, SHUTDOWN COMPLETE, and
// the T2-shutdown timer and T5 guard that keep a silent peer from holding
// the association open.
#include "media/sctp/association.hpp"
#include "media/common/log.hpp"

namespace pelago::sctp {

std::expected<void, SctpError> Association::shutdown(Instant now) {
    now = advance(now);
    switch (state_) {
        case State::Closed: return std::unexpected(SctpError::Closed);
        case State::CookieWait:
        case State::CookieEchoed: return std::unexpected(SctpError::StillSettingUp);
        case State::Established:
            set_state(State::ShutdownPending);
            // With nothing queued or outstanding, SHUTDOWN is queued within this call; otherwise
            // the state stays ShutdownPending until a later maybe_send_shutdown finds everything
            // acknowledged.
            maybe_send_shutdown(now);
            return {};
        default: return {};  // already shutting down
    }
}

void Association::maybe_send_shutdown(Instant now) {
    if (state_ != State::ShutdownPending && state_ != State::ShutdownReceived) return;
    if (!rtx_->empty() || send_queue_.has_data()) return;
    if (state_ == State::ShutdownPending) {
        control_.push_back(ShutdownChunk{wire_tsn(tracker_->cumulative())});
        set_state(State::ShutdownSent);
    } else {
        control_.push_back(ShutdownAckChunk{});
        set_state(State::ShutdownAckSent);
    }
    t3_.stop();
    t2_.stop();
    t2_.start(now + rto_.rto());
    // Set once and not moved by T2 retries, so it bounds the shutdown as a whole: an rto_max of 10
    // s gives 50 s.
    if (!shutdown_guard_) shutdown_guard_ = now + 5 * config_.rto_max;
}

bool Association::on_shutdown(const ShutdownChunk& c, Instant now) {
    switch (state_) {
        case State::Established:
        case State::ShutdownPending:
        case State::ShutdownSent:
        case State::ShutdownReceived:
        case State::ShutdownAckSent:
            break;
        default:
            return true;
    }
    // The cumulative TSN ack in SHUTDOWN releases data like a SACK's.
    const Tsn cum = unwrap_tsn(rtx_->cumulative_ack(), c.cumulative_tsn_ack);
    // Only an advance within what was sent counts: with the cumulative ack at 100 and next_tsn at
    // 105, 101 to 104 pass.
    if (cum > rtx_->cumulative_ack() && cum < rtx_->next_tsn()) {
        // SHUTDOWN carries no receive window, so one is rebuilt from the peer's current window
        // plus the bytes in flight: 60000 and 4000 give 64000.
        SackChunk s{c.cumulative_tsn_ack, static_cast<std::uint32_t>(rtx_->peer_rwnd() + rtx_->flight_size()), {}, {}};
        (void)rtx_->handle_sack(s, now, send_queue_);
        if (rtx_->empty()) t3_.stop();
    }
    if (state_ == State::ShutdownSent) {
        // Both sides began at once: answer with SHUTDOWN ACK.
        control_.push_back(ShutdownAckChunk{});
        set_state(State::ShutdownAckSent);
        t2_.stop();
        t2_.start(now + rto_.rto());
        return true;
    }
    // ShutdownAckSent is left as it is, and the call below then returns at once; T2 repeats the
    // SHUTDOWN ACK.
    if (state_ == State::Established || state_ == State::ShutdownPending) set_state(State::ShutdownReceived);
    maybe_send_shutdown(now);
    return true;
}

bool Association::on_shutdown_ack(Instant now) {
    (void)now;
    if (state_ != State::ShutdownSent && state_ != State::ShutdownAckSent) return true;
    // Built as a finished packet before close, not queued on control_ like SHUTDOWN and SHUTDOWN
    // ACK.
    PacketBuilder b(header(peer_tag_), config_.mtu);
    b.add_chunk(ShutdownCompleteChunk{false});
    final_packets_.push_back(std::move(b).finish());
    close(LostReason::ShutdownComplete, "shutdown complete");
    return false;
}

bool Association::on_shutdown_complete() {
    // SHUTDOWN COMPLETE answers a SHUTDOWN ACK, so it is ignored unless this side has sent one.
    if (state_ != State::ShutdownAckSent) return false;
    close(LostReason::ShutdownComplete, "shutdown complete");
    return false;
}

void Association::on_t2_expired(Instant now) {
    t2_.at.reset();
    if (count_error(now, "shutdown retransmission")) return;
    // Backing off before the timer is set again gives the next retry the longer timeout.
    rto_.back_off();
    if (state_ == State::ShutdownSent) {
        // A repeated SHUTDOWN carries the cumulative TSN of this moment, not that of the first
        // one.
        control_.push_back(ShutdownChunk{wire_tsn(tracker_->cumulative())});
    } else if (state_ == State::ShutdownAckSent) {
        control_.push_back(ShutdownAckChunk{});
    } else {
        return;
    }
    t2_.at = now + rto_.rto();
}

}  // namespace pelago::sctp
