/*
 * Pairs each status of a feedback packet with its sequence number and, if received, its arrival
 * time, moving chunk, in-chunk and delta positions together. `next()` hands out one status per
 * call and `parse_twcc()` drains it into a vector. The walk holds a reference to the feedback,
 * which must outlive it.
 */
#include "media/rtcp/twcc/walk.hpp"

#include <chrono>

#include "media/common/fault.hpp"

namespace pelago::rtcp {

TwccWalk::TwccWalk(const Twcc& feedback, Instant reference, TwccSeq base_seq)
    : t_(feedback), time_(reference), seq_(base_seq) {}

std::optional<TwccStatus> TwccWalk::next() {
    while (!ended_ && done_ < t_.status_count && chunk_ < t_.chunks.size()) {
        const PacketChunk& chunk = t_.chunks[chunk_];
        // A run of length 0 is passed over here too, as position 0 already reaches its count.
        if (in_chunk_ >= chunk.status_count()) {
            ++chunk_;
            in_chunk_ = 0;
            continue;
        }
        TwccStatus s{seq_, chunk.symbol(in_chunk_), std::nullopt};
        if (s.symbol == TwccSymbol::ReceivedSmallDelta || s.symbol == TwccSymbol::ReceivedLargeOrNegativeDelta) {
            if (delta_ >= t_.delta.size()) {
                ended_ = true;
                break;
            }
            const TwccDelta& d = t_.delta[delta_++];
            if (s.symbol == TwccSymbol::ReceivedSmallDelta && d.size != DeltaSize::Small) {
                detail::fault("Incorrect small delta size");
            }
            if (s.symbol == TwccSymbol::ReceivedLargeOrNegativeDelta && d.size != DeltaSize::Large) {
                detail::fault("Incorrect large delta size");
            }
            // Ticks are signed, so 4 moves the time on by 1000 us and -4 moves it back as far.
            time_ += std::chrono::microseconds(250 * std::int64_t{d.ticks});
            s.arrival = time_;
        }
        ++in_chunk_;
        ++done_;
        ++seq_;
        return s;
    }
    return std::nullopt;
}

std::vector<TwccStatus> parse_twcc(const Twcc& feedback, Instant reference, TwccSeq base_seq) {
    std::vector<TwccStatus> out;
    TwccWalk walk(feedback, reference, base_seq);
    while (auto s = walk.next()) out.push_back(*s);
    return out;
}

}  // namespace pelago::rtcp
