// The data path (RFC 9260 sections 6 and 7; RFC 3758): DATA in and the
// SACKs it calls for, SACK in and what it releases, FORWARD TSN both ways,
// the T3-rtx timer, and the building of outgoing packets under the
// congestion and receiver windows.
#include "media/sctp/association.hpp"
#include "media/common/log.hpp"

namespace pelago::sctp {

bool Association::on_data(const DataChunk& c, Instant now, bool& immediate) {
    (void)now;
    switch (state_) {
        case State::Established:
        case State::ShutdownPending:
        case State::ShutdownSent:
            break;
        default:
            return true;  // no new data is taken before set-up or after the peer's SHUTDOWN
    }
    const Tsn tsn = tracker_->unwrap(c.tsn);
    switch (tracker_->classify(tsn)) {
        case DataTracker::Verdict::Duplicate:
            tracker_->duplicate(tsn);
            immediate = true;
            return true;
        case DataTracker::Verdict::OutOfWindow:
            immediate = true;
            return true;
        case DataTracker::Verdict::New:
            break;
    }
    if (c.stream_id >= inbound_streams_) {
        // "Invalid Stream Identifier": report it, and acknowledge the TSN so
        // the sender does not retransmit it forever.
        std::uint8_t info[4] = {static_cast<std::uint8_t>(c.stream_id >> 8), static_cast<std::uint8_t>(c.stream_id),
                                0, 0};
        if (control_.size() < kMaxQueuedControl) {
            control_.push_back(ErrorChunk{{ErrorCause::of(CauseCode::InvalidStreamIdentifier, info)}});
        }
        tracker_->record(tsn);
        immediate = true;
        return true;
    }
    // The receive buffer. The chunk that moves the cumulative TSN is taken
    // even when full (up to twice the window), so that held fragments can
    // complete and leave.
    const std::size_t held = reassembly_.held_bytes();
    const bool next_in_line = tsn == tracker_->cumulative() + 1;
    const std::size_t limit = next_in_line ? 2 * std::size_t{config_.receive_window} : config_.receive_window;
    if (held + c.payload.size() > limit || reassembly_.held_fragments() >= DataTracker::kMaxAhead / 2) {
        immediate = true;
        return true;  // dropped unacknowledged: the peer sends it again
    }
    if (!send_queue_.has_stream(c.stream_id)) send_queue_.open(c.stream_id);
    if (reassembly_.add(c, tsn) == Reassembly::AddResult::TooLarge) {
        abort_message_too_large();
        return false;
    }
    tracker_->record(tsn);
    if (c.immediate || tracker_->has_gaps()) immediate = true;
    if (reset_.deferred && tracker_->cumulative() >= reset_.deferred->last_tsn) finish_deferred_reset();
    return true;
}

void Association::after_data_received(Instant now, bool immediate) {
    ++packets_since_sack_;
    // "An acknowledgement SHOULD be generated for at least every second
    // packet ... received, and SHOULD be generated within 200 ms"; at once
    // for duplicates and gaps, and in SHUTDOWN-SENT.
    // The delayed acknowledgement waits for a lone packet only.
    if (immediate || packets_since_sack_ >= 2 || state_ == State::ShutdownSent) {
        queue_sack();
    } else if (!delayed_ack_.running()) {
        delayed_ack_.start(now + std::min<Duration>(config_.delayed_ack, std::chrono::milliseconds(200)));
    }
}

void Association::queue_sack() {
    if (due_sacks_.size() == kMaxDueSacks) due_sacks_.erase(due_sacks_.begin());
    due_sacks_.push_back(tracker_->make_sack(a_rwnd()));
    last_advertised_rwnd_ = due_sacks_.back().a_rwnd;
    packets_since_sack_ = 0;
    delayed_ack_.stop();
}

bool Association::on_sack(const SackChunk& c, Instant now) {
    if (!rtx_ || state_ == State::CookieWait || state_ == State::CookieEchoed) return true;
    // Whether the window was fully used is judged at the last sending, not
    // now: SACKs handed over in one batch would otherwise find the flight
    // already shrunk by the ones before them, and cwnd would grow only with
    // the first.
    const bool full_window = window_full_;
    auto o = rtx_->handle_sack(c, now, send_queue_, cc_->in_fast_recovery());
    if (!o.valid) {
        abort_with(ErrorCause::text(CauseCode::ProtocolViolation, "SACK acknowledges a TSN never sent"),
                   LostReason::ProtocolViolation, "the peer acknowledged a TSN never sent");
        return false;
    }
    if (o.stale) return true;
    if (o.rtt) rto_.measure(*o.rtt);
    if (o.acked_bytes > 0) {
        error_count_ = 0;
        path_errors_ = 0;
    }
    cc_->on_ack(o.acked_bytes, o.cum_advanced, full_window, rtx_->cumulative_ack());
    if (o.fast_retransmit) {
        cc_->on_fast_retransmit(rtx_->highest_outstanding());
        ++counters_.fast_retransmits;
        fast_retransmit_now_ = true;
    }
    if (rtx_->empty()) {
        t3_.stop();
    } else if (o.cum_advanced || !t3_.running()) {
        restart_t3(now);
    }
    if (rtx_->forward_tsn()) forward_tsn_due_ = true;
    ++sacks_since_send_;
    maybe_send_shutdown(now);
    return true;
}

bool Association::on_forward_tsn(const ForwardTsnChunk& c, Instant now) {
    (void)now;
    if (!tracker_ || state_ == State::CookieWait || state_ == State::CookieEchoed) return true;
    const Tsn new_cum = tracker_->unwrap(c.new_cumulative_tsn);
    sack_now_ = true;  // the sender waits to learn the new cumulative TSN
    if (new_cum <= tracker_->cumulative()) return true;
    // However far it jumps: the receiver "MUST update its cumulative TSN
    // point to the value carried in the FORWARD TSN chunk" (RFC 3758
    // section 3.6). Ignoring a long jump would leave the sender waiting for
    // a SACK that never comes; the jump itself costs nothing to remember.
    tracker_->forward_to(new_cum);
    if (reassembly_.forward(new_cum, c.skipped) == Reassembly::AddResult::TooLarge) {
        abort_message_too_large();
        return false;
    }
    if (reset_.deferred && tracker_->cumulative() >= reset_.deferred->last_tsn) finish_deferred_reset();
    return true;
}

void Association::restart_t3(Instant now) {
    t3_.at = now + rto_.rto();
    t3_.expirations = 0;
}

void Association::on_t3_expired(Instant now) {
    ++counters_.t3_expirations;
    t3_.at.reset();
    if (count_error(now, "data retransmission")) return;
    rto_.back_off();
    cc_->on_retransmission_timeout();
    rtx_->mark_all_for_retransmit(now, send_queue_);
    if (rtx_->forward_tsn()) forward_tsn_due_ = true;
    if (!rtx_->empty()) t3_.at = now + rto_.rto();
    burst_budget_ = config_.max_burst;
}

void Association::retransmit_now(Instant now) {
    now = advance(now);
    if (!rtx_ || rtx_->empty()) return;
    if (state_ == State::Closed || state_ == State::CookieWait || state_ == State::CookieEchoed) return;
    PELAGO_DEBUG("pelago::sctp", config_.log_session, "retransmitting now",
                 {"outstanding", rtx_->outstanding_chunks()});
    cc_->on_retransmission_timeout();
    rtx_->mark_all_for_retransmit(now, send_queue_);
    if (rtx_->forward_tsn()) forward_tsn_due_ = true;
    if (rtx_->empty()) {
        t3_.stop();
    } else {
        restart_t3(now);
    }
    burst_budget_ = config_.max_burst;
}

std::optional<std::size_t> Association::poll_transmit(Instant now, std::span<std::uint8_t> buffer) {
    now = advance(now);
    if (outbox_head_ == outbox_.size()) {
        outbox_.clear();
        outbox_head_ = 0;
        fill_outbox(now);
        if (outbox_.empty()) return std::nullopt;
    }
    const auto& d = outbox_[outbox_head_];
    if (d.size() > buffer.size()) {
        PELAGO_DEBUG("pelago::sctp", config_.log_session, "transmit buffer shorter than a packet",
                     {"buffer", buffer.size()}, {"packet", d.size()});
        return std::nullopt;
    }
    std::copy(d.begin(), d.end(), buffer.begin());
    const std::size_t n = d.size();
    pool_.give(std::move(outbox_[outbox_head_]));
    ++outbox_head_;
    ++counters_.packets_sent;
    return n;
}

void Association::fill_outbox(Instant now) {
    for (auto& p : final_packets_) outbox_.push_back(std::move(p));
    final_packets_.clear();
    if (state_ == State::Closed || state_ == State::CookieWait || state_ == State::CookieEchoed) return;
    send_data(now, outbox_);
}

void Association::add_control(PacketBuilder& b, Instant now) {
    (void)now;
    std::vector<std::uint8_t> scratch;
    auto put = [&](const auto& chunk) -> bool {
        scratch.clear();
        be::Appender w(scratch);
        chunk.encode(w);
        if (scratch.size() > b.room() && !b.empty()) return false;
        b.add_raw(scratch);
        return true;
    };
    std::vector<Chunk> left;
    for (auto& c : control_) {
        bool fit = std::visit([&](const auto& x) { return put(x); }, c);
        if (!fit) left.push_back(std::move(c));
    }
    control_ = std::move(left);
    if (sack_now_ && tracker_) {
        SackChunk s = tracker_->make_sack(a_rwnd());
        if (put(s)) {
            sack_now_ = false;
            packets_since_sack_ = 0;
            delayed_ack_.stop();
            last_advertised_rwnd_ = s.a_rwnd;
        }
    } else if (!due_sacks_.empty() && put(due_sacks_.back())) {
        due_sacks_.clear();
    }
    if (forward_tsn_due_ && rtx_) {
        if (!forward_tsn_) {
            forward_tsn_due_ = false;
        } else if (auto f = rtx_->forward_tsn()) {
            if (put(*f)) forward_tsn_due_ = false;
        } else {
            forward_tsn_due_ = false;
        }
    }
    while (!reset_.to_send.empty()) {
        ReconfigChunk rc;
        for (int i = 0; i < 2 && !reset_.to_send.empty(); ++i) {
            rc.parameters.push_back(std::move(reset_.to_send.front()));
            reset_.to_send.erase(reset_.to_send.begin());
        }
        if (!put(rc)) {
            reset_.to_send.insert(reset_.to_send.begin(), rc.parameters.begin(), rc.parameters.end());
            break;
        }
    }
    if (heartbeat_ack_ && put(*heartbeat_ack_)) heartbeat_ack_.reset();
}

void Association::send_data(Instant now, std::vector<std::vector<std::uint8_t>>& out) {
    const bool may_send_new = state_ == State::Established || state_ == State::ShutdownPending ||
                              state_ == State::ShutdownReceived;
    // A path that carried no data for a while loses what cwnd it had built.
    if (last_data_sent_ && rtx_->empty() && send_queue_.has_data()) {
        auto idle = (now - *last_data_sent_) / rto_.rto();
        if (idle > 0) cc_->on_idle(static_cast<int>(std::min<decltype(idle)>(idle, 64)));
    }
    // Every SACK taken but the newest goes alone, in the order taken; the
    // newest rides in the first packet below.
    if (due_sacks_.size() > 1 || (sack_now_ && !due_sacks_.empty())) {
        const std::size_t alone = sack_now_ ? due_sacks_.size() : due_sacks_.size() - 1;
        for (std::size_t i = 0; i < alone; ++i) {
            PacketBuilder b(header(peer_tag_), config_.mtu, pool_.take());
            b.add_chunk(due_sacks_[i]);
            out.push_back(std::move(b).finish());
        }
        due_sacks_.erase(due_sacks_.begin(), due_sacks_.begin() + static_cast<std::ptrdiff_t>(alone));
    }
    // Max.Burst applies per SACK: SACKs handed over in one batch allow as
    // much as they would have one by one.
    if (sacks_since_send_ > 0) {
        burst_budget_ = config_.max_burst * std::min(sacks_since_send_, 1 << 16);
        sacks_since_send_ = 0;
    }
    for (;;) {
        start_pending_resets(now);
        PacketBuilder b(header(peer_tag_), config_.mtu, pool_.take());
        add_control(b, now);
        bool data = false;
        bool new_data = false;
        auto encode = [&](Tsn tsn, const Fragment& f, bool immediate) {
            DataChunk d;
            d.tsn = wire_tsn(tsn);
            d.stream_id = f.message->stream;
            d.ssn = f.message->ssn.value_or(0);
            d.ppid = f.message->ppid;
            d.unordered = f.message->unordered;
            d.beginning = f.beginning;
            d.ending = f.ending;
            d.immediate = immediate;
            d.payload = std::span<const std::uint8_t>(f.message->data.data() + f.offset, f.length);
            b.add_chunk(d);
        };
        if (rtx_->has_to_retransmit()) {
            // "When a Fast Retransmit is being performed, the sender SHOULD
            // ignore the value of cwnd" for one packet; otherwise
            // retransmissions wait for the window like new data. After a T3
            // expiry nothing is in flight and cwnd is one MTU, so one packet
            // goes and the rest follow as SACKs open the window.
            const bool ignore_cwnd = fast_retransmit_now_;
            fast_retransmit_now_ = false;
            for (auto* c : rtx_->to_retransmit()) {
                if (DataChunk::kHeaderSize + c->fragment.length > b.room()) break;
                if (!ignore_cwnd && rtx_->flight_size() >= cc_->cwnd()) break;
                // "Restart the T3-rtx timer ... if the endpoint is
                // retransmitting the first outstanding DATA chunk".
                if (c->tsn == rtx_->cumulative_ack() + 1 && ignore_cwnd) restart_t3(now);
                encode(c->tsn, c->fragment, false);
                rtx_->retransmitted(*c, now);
                ++counters_.retransmitted_chunks;
                data = true;
            }
        }
        if (may_send_new && !rtx_->has_to_retransmit() && burst_budget_ > 0) {
            while (rtx_->flight_size() < cc_->cwnd()) {
                std::size_t room = b.room();
                if (room < DataChunk::kHeaderSize + 16) break;
                std::size_t max_payload = room - DataChunk::kHeaderSize;
                // The receiver's window; with nothing in flight one chunk
                // may probe a closed window (RFC 9260 section 6.1, rule A).
                if (rtx_->flight_size() > 0) {
                    if (rtx_->peer_rwnd() == 0) break;
                    max_payload = std::min(max_payload, std::max<std::size_t>(rtx_->peer_rwnd(), 16));
                } else if (rtx_->peer_rwnd() == 0 && !rtx_->empty()) {
                    break;
                }
                auto f = send_queue_.next(max_payload, now);
                if (!f) break;
                Tsn tsn = rtx_->add(*f, now);
                encode(tsn, *f, !send_queue_.has_data());
                data = true;
                new_data = true;
            }
        }
        if (b.empty()) {
            pool_.give(std::move(b).release());
            break;
        }
        if (new_data) --burst_budget_;
        if (data) window_full_ = rtx_->flight_size() + config_.mtu > cc_->cwnd();
        if (data) {
            last_data_sent_ = now;
            if (!t3_.running()) restart_t3(now);
        }
        out.push_back(std::move(b).finish());
        if (!data && !may_send_new) break;
    }
}

}  // namespace pelago::sctp
