#include "media/sctp/retransmission_queue.hpp"

#include <algorithm>
#include <map>

namespace pelago::sctp {

RetransmissionQueue::RetransmissionQueue(Tsn initial_tsn, std::size_t peer_rwnd)
    : next_tsn_(initial_tsn),
      cum_ack_(initial_tsn - 1),
      advanced_peer_ack_point_(initial_tsn - 1),
      peer_rwnd_(peer_rwnd) {}

Tsn RetransmissionQueue::add(Fragment fragment, Instant now) {
    if (fragment.beginning) fragment.message->first_tsn = next_tsn_;
    std::size_t len = fragment.length;
    chunks_.push_back(SentChunk{next_tsn_, std::move(fragment), now});
    flight_ += len;
    peer_rwnd_ -= std::min(peer_rwnd_, len);
    return next_tsn_++;
}

RetransmissionQueue::SentChunk* RetransmissionQueue::find(Tsn tsn) {
    if (tsn <= cum_ack_ || tsn >= next_tsn_) return nullptr;
    return &chunks_[static_cast<std::size_t>(tsn - cum_ack_ - 1)];
}

void RetransmissionQueue::set_state(SentChunk& c, ChunkState state) {
    if (c.state == state) return;
    if (c.state == ChunkState::InFlight) flight_ -= std::min(flight_, c.fragment.length);
    if (c.state == ChunkState::ToRetransmit) --to_retransmit_count_;
    if (c.state == ChunkState::GapAcked) --gap_acked_count_;
    if (state == ChunkState::InFlight) flight_ += c.fragment.length;
    if (state == ChunkState::ToRetransmit) ++to_retransmit_count_;
    if (state == ChunkState::GapAcked) ++gap_acked_count_;
    c.state = state;
}

RetransmissionQueue::SackOutcome RetransmissionQueue::handle_sack(const SackChunk& sack, Instant now,
                                                                  SendQueue& queue, bool in_fast_recovery) {
    SackOutcome out;
    const Tsn cum = unwrap_tsn(cum_ack_, sack.cumulative_tsn_ack);
    // "If the Cumulative TSN Ack is less than the Cumulative TSN Ack Point,
    // drop the SACK" (it arrived out of order).
    if (cum < cum_ack_) {
        out.stale = true;
        return out;
    }
    if (cum >= next_tsn_) {
        out.valid = false;
        return out;
    }
    std::optional<Tsn> rtt_tsn;
    Tsn highest_newly_acked = 0;
    auto newly_acked = [&](SentChunk& c) {
        out.acked_bytes += c.fragment.length;
        queue.acknowledged(c.fragment.message, c.fragment.length, now);
        if (c.transmissions == 1) {  // Karn: no sample from a retransmitted chunk
            out.rtt = now - c.sent_at;
            rtt_tsn = c.tsn;
        }
        highest_newly_acked = std::max(highest_newly_acked, c.tsn);
    };

    while (cum_ack_ < cum) {
        SentChunk& c = chunks_.front();
        if (c.state == ChunkState::InFlight || c.state == ChunkState::ToRetransmit) newly_acked(c);
        set_state(c, ChunkState::GapAcked);
        --gap_acked_count_;  // leaves the queue
        chunks_.pop_front();
        ++cum_ack_;
        out.cum_advanced = true;
    }
    advanced_peer_ack_point_ = std::max(advanced_peer_ack_point_, cum_ack_);

    // Gap blocks, in one walk over the chunks beside the sorted blocks.
    std::vector<GapBlock> blocks = sack.gap_blocks;
    std::sort(blocks.begin(), blocks.end(), [](const GapBlock& a, const GapBlock& b) { return a.start < b.start; });
    std::size_t bi = 0;
    // Without blocks, and nothing gap-acknowledged before, the walk would
    // change nothing: a SACK without loss costs no walk over the window.
    const bool walk = !blocks.empty() || gap_acked_count_ > 0;
    for (std::size_t i = 0; walk && i < chunks_.size(); ++i) {
        SentChunk& c = chunks_[i];
        const std::uint64_t offset = c.tsn - cum_ack_;
        while (bi < blocks.size() && blocks[bi].end < offset) ++bi;
        const bool in_block = bi < blocks.size() && blocks[bi].start <= offset && offset <= blocks[bi].end;
        if (in_block) {
            if (c.state == ChunkState::InFlight || c.state == ChunkState::ToRetransmit) {
                newly_acked(c);
                set_state(c, ChunkState::GapAcked);
            }
        } else if (c.state == ChunkState::GapAcked) {
            // The receiver reneged: the chunk counts as in flight again and
            // goes out with the next retransmission timeout.
            set_state(c, ChunkState::InFlight);
        }
    }
    // Miss indications, for chunks before the highest TSN newly acknowledged
    // (HTNA, RFC 9260 section 7.2.4); in fast recovery, a SACK that moves
    // the cumulative ack counts every TSN it reports missing.
    Tsn miss_limit = highest_newly_acked;
    if (in_fast_recovery && out.cum_advanced) {
        for (const auto& g : blocks) miss_limit = std::max(miss_limit, cum_ack_ + g.end);
    }
    if (miss_limit > 0) {
        for (auto& c : chunks_) {
            if (c.tsn >= miss_limit) break;
            if (c.state != ChunkState::InFlight) continue;
            // A chunk already fast-retransmitted counts misses again only
            // from SACKs that acknowledge data sent after that
            // retransmission: then the retransmission itself was lost, and
            // waiting for the T3-rtx timer would stall the association.
            if (c.fast_retransmitted && highest_newly_acked < c.sent_before) continue;
            if (++c.miss_indications >= 3) {
                c.fast_retransmitted = true;
                if (!maybe_abandon(c, now, queue)) {
                    set_state(c, ChunkState::ToRetransmit);
                    out.fast_retransmit = true;
                }
            }
        }
    }
    if (rtt_tsn && *rtt_tsn != highest_newly_acked) out.rtt.reset();  // only the newest chunk's sample
    peer_rwnd_ = sack.a_rwnd > flight_ ? sack.a_rwnd - flight_ : 0;
    advance_peer_ack_point();
    return out;
}

void RetransmissionQueue::mark_all_for_retransmit(Instant now, SendQueue& queue) {
    for (auto& c : chunks_) {
        if (c.state != ChunkState::InFlight) continue;
        if (!maybe_abandon(c, now, queue)) set_state(c, ChunkState::ToRetransmit);
    }
    advance_peer_ack_point();
}

bool RetransmissionQueue::maybe_abandon(SentChunk& c, Instant now, SendQueue& queue) {
    const MessageRef& m = c.fragment.message;
    if (m->abandoned) {
        set_state(c, ChunkState::Abandoned);
        return true;
    }
    bool spent = m->max_retransmits && c.transmissions > static_cast<int>(*m->max_retransmits);
    if (spent || now >= m->expires_at) {
        abandon_message(m, queue);
        return true;
    }
    return false;
}

void RetransmissionQueue::abandon_message(const MessageRef& message, SendQueue& queue) {
    queue.abandon(message);
    Tsn from = std::max(message->first_tsn, cum_ack_ + 1);
    for (Tsn t = from; t < next_tsn_; ++t) {
        SentChunk* c = find(t);
        if (!c || c->fragment.message != message) break;
        if (c->state != ChunkState::GapAcked) set_state(*c, ChunkState::Abandoned);
    }
}

void RetransmissionQueue::advance_peer_ack_point() {
    while (SentChunk* c = find(advanced_peer_ack_point_ + 1)) {
        if (c->state != ChunkState::Abandoned && c->state != ChunkState::GapAcked) break;
        ++advanced_peer_ack_point_;
    }
    // Only worth a FORWARD TSN when an abandoned chunk lies in the range.
}

std::vector<RetransmissionQueue::SentChunk*> RetransmissionQueue::to_retransmit() {
    std::vector<SentChunk*> out;
    if (to_retransmit_count_ == 0) return out;
    out.reserve(to_retransmit_count_);
    for (auto& c : chunks_) {
        if (c.state == ChunkState::ToRetransmit) out.push_back(&c);
    }
    return out;
}

void RetransmissionQueue::retransmitted(SentChunk& chunk, Instant now) {
    ++chunk.transmissions;
    chunk.sent_at = now;
    chunk.miss_indications = 0;
    chunk.sent_before = next_tsn_;
    set_state(chunk, ChunkState::InFlight);
    peer_rwnd_ -= std::min(peer_rwnd_, chunk.fragment.length);
}

std::optional<ForwardTsnChunk> RetransmissionQueue::forward_tsn() const {
    if (advanced_peer_ack_point_ <= cum_ack_) return std::nullopt;
    ForwardTsnChunk f;
    f.new_cumulative_tsn = wire_tsn(advanced_peer_ack_point_);
    std::map<StreamId, std::uint16_t> last_ssn;
    bool any_abandoned = false;
    for (const auto& c : chunks_) {
        if (c.tsn > advanced_peer_ack_point_) break;
        if (c.state != ChunkState::Abandoned) continue;
        any_abandoned = true;
        const auto& m = *c.fragment.message;
        if (m.unordered || !m.ssn) continue;
        auto [it, inserted] = last_ssn.try_emplace(m.stream, *m.ssn);
        if (!inserted && ssn_less(it->second, *m.ssn)) it->second = *m.ssn;
    }
    if (!any_abandoned) return std::nullopt;
    for (auto [stream, ssn] : last_ssn) f.skipped.push_back({stream, ssn});
    return f;
}

void RetransmissionQueue::clear() {
    chunks_.clear();
    flight_ = 0;
    to_retransmit_count_ = 0;
    gap_acked_count_ = 0;
}

}  // namespace pelago::sctp
