#pragma once
// DATA chunks sent and not yet acknowledged, in TSN order, and what a SACK
// does to them (RFC 9260 sections 6.2.1, 6.3 and 7.2.4; RFC 3758 section
// 3.5 for abandoned chunks):
//
// - the cumulative ack releases every chunk up to it; gap blocks mark chunks
//   acknowledged out of order (their bytes leave the flight, the chunks stay
//   until the cumulative ack passes them, since the receiver may renege);
// - a chunk reported missing by three SACKs that acknowledge newer TSNs is
//   fast-retransmitted, once;
// - the T3-rtx expiry marks every outstanding chunk for retransmission;
// - a chunk to retransmit whose message has used up its lifetime or its
//   retransmissions is abandoned with its whole message, and the
//   Advanced.Peer.Ack.Point moves over abandoned chunks so that a FORWARD
//   TSN can tell the receiver to skip them.

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "media/common/time.hpp"
#include "media/sctp/chunk_forward_tsn.hpp"
#include "media/sctp/chunk_sack.hpp"
#include "media/sctp/send_queue.hpp"
#include "media/sctp/tsn.hpp"

namespace pelago::sctp {

class RetransmissionQueue {
public:
    enum class ChunkState : std::uint8_t { InFlight, GapAcked, ToRetransmit, Abandoned };

    struct SentChunk {
        Tsn tsn = 0;
        Fragment fragment;
        Instant sent_at;
        int transmissions = 1;
        int miss_indications = 0;
        bool fast_retransmitted = false;
        // The first TSN sent after this chunk's last transmission: SACKs
        // that newly acknowledge it or later TSNs while this chunk is still
        // missing show that the retransmission itself was lost.
        Tsn sent_before = 0;
        ChunkState state = ChunkState::InFlight;
    };

    struct SackOutcome {
        bool valid = true;          // false: the SACK acked a TSN never sent (protocol violation)
        bool stale = false;         // older than what is known: ignored
        bool cum_advanced = false;
        std::size_t acked_bytes = 0;
        std::optional<Duration> rtt;
        bool fast_retransmit = false;  // chunks were marked for fast retransmission
    };

    RetransmissionQueue(Tsn initial_tsn, std::size_t peer_rwnd);

    // A new chunk takes the next TSN.
    Tsn add(Fragment fragment, Instant now);

    // `in_fast_recovery`: a SACK that advances the cumulative ack then
    // counts a miss for every TSN it reports missing, not only those below
    // the highest TSN it newly acknowledges.
    [[nodiscard]] SackOutcome handle_sack(const SackChunk& sack, Instant now, SendQueue& queue,
                                          bool in_fast_recovery = false);
    // T3-rtx expired: every chunk in flight is to be sent again.
    void mark_all_for_retransmit(Instant now, SendQueue& queue);

    // Chunks marked for retransmission, oldest first.
    [[nodiscard]] std::vector<SentChunk*> to_retransmit();
    void retransmitted(SentChunk& chunk, Instant now);
    [[nodiscard]] bool has_to_retransmit() const { return to_retransmit_count_ > 0; }

    // The peer's receive window as last known, less what has been sent since.
    [[nodiscard]] std::size_t peer_rwnd() const { return peer_rwnd_; }
    [[nodiscard]] std::size_t flight_size() const { return flight_; }
    [[nodiscard]] bool empty() const { return chunks_.empty(); }
    [[nodiscard]] std::size_t outstanding_chunks() const { return chunks_.size(); }
    [[nodiscard]] Tsn next_tsn() const { return next_tsn_; }
    [[nodiscard]] Tsn cumulative_ack() const { return cum_ack_; }
    [[nodiscard]] Tsn highest_outstanding() const { return next_tsn_ - 1; }

    // FORWARD TSN, when abandoned chunks lie past the cumulative ack.
    [[nodiscard]] std::optional<ForwardTsnChunk> forward_tsn() const;
    [[nodiscard]] Tsn advanced_peer_ack_point() const { return advanced_peer_ack_point_; }

    void clear();

private:
    SentChunk* find(Tsn tsn);
    // Abandons the message of `chunk` if its policy says so; true when it did.
    bool maybe_abandon(SentChunk& chunk, Instant now, SendQueue& queue);
    void abandon_message(const MessageRef& message, SendQueue& queue);
    void set_state(SentChunk& c, ChunkState state);
    void advance_peer_ack_point();

    std::deque<SentChunk> chunks_;  // chunks_[i].tsn == cum_ack_ + 1 + i
    Tsn next_tsn_;
    Tsn cum_ack_;
    Tsn advanced_peer_ack_point_;
    std::size_t peer_rwnd_;
    std::size_t flight_ = 0;
    std::size_t to_retransmit_count_ = 0;
    // Chunks in the queue in the GapAcked state.
    std::size_t gap_acked_count_ = 0;
};

}  // namespace pelago::sctp
