/*
 * Keeps received TSNs as one cumulative value plus a sorted set of those beyond a gap. A caller
 * runs classify() first and passes only a `New` TSN to record(). Whenever the cumulative value
 * moves, advance() absorbs the entries that have become contiguous, so between calls the set never
 * holds cum_ + 1.
 */
#include "media/sctp/data_tracker.hpp"

namespace pelago::sctp {

DataTracker::DataTracker(std::uint32_t peer_initial_tsn) : cum_(Tsn{peer_initial_tsn} + (Tsn{1} << 32) - 1) {
    // Unwrapped TSNs start one cycle up, so that "one below the initial
    // TSN" never wraps below zero.
}

DataTracker::Verdict DataTracker::classify(Tsn tsn) const {
    if (tsn <= cum_ || above_.contains(tsn)) return Verdict::Duplicate;
    if (tsn - cum_ > kMaxAhead) return Verdict::OutOfWindow;
    return Verdict::New;
}

void DataTracker::record(Tsn tsn) {
    if (tsn == cum_ + 1) {
        ++cum_;
        advance();
    } else {
        above_.insert(tsn);
    }
}

void DataTracker::duplicate(Tsn tsn) {
    if (duplicates_.size() < kMaxDuplicates) duplicates_.push_back(wire_tsn(tsn));
}

void DataTracker::advance() {
    while (!above_.empty() && *above_.begin() == cum_ + 1) {
        above_.erase(above_.begin());
        ++cum_;
    }
}

void DataTracker::forward_to(Tsn new_cum) {
    if (new_cum <= cum_) return;
    cum_ = new_cum;
    above_.erase(above_.begin(), above_.upper_bound(cum_));
    advance();
}

SackChunk DataTracker::make_sack(std::uint32_t a_rwnd) {
    SackChunk s;
    s.cumulative_tsn_ack = wire_tsn(cum_);
    s.a_rwnd = a_rwnd;
    auto it = above_.begin();
    while (it != above_.end() && s.gap_blocks.size() < kMaxGapBlocks) {
        Tsn start = *it;
        Tsn end = start;
        ++it;
        while (it != above_.end() && *it == end + 1) {
            end = *it;
            ++it;
        }
        // Offsets count from the cumulative TSN: with cum_ at 10 and 12, 13 and 15 held, the
        // blocks are (2, 3) and (5, 5). They fit 16 bits because classify() refuses anything
        // further than kMaxAhead.
        s.gap_blocks.push_back({static_cast<std::uint16_t>(start - cum_), static_cast<std::uint16_t>(end - cum_)});
    }
    s.duplicate_tsns = std::move(duplicates_);
    duplicates_.clear();
    return s;
}

}  // namespace pelago::sctp
