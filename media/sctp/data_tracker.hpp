#pragma once
// Which TSNs have arrived (RFC 9260 section 6.2): the cumulative TSN, the
// TSNs received above it (gap blocks), and the duplicates since the last
// SACK. TSNs more than 65,535 past the cumulative TSN cannot be described
// by a gap block and are refused, which also bounds what a peer can make
// this side remember.

#include <cstdint>
#include <set>
#include <vector>

#include "media/sctp/chunk_sack.hpp"
#include "media/sctp/tsn.hpp"

namespace pelago::sctp {

class DataTracker {
public:
    static constexpr std::size_t kMaxGapBlocks = 128;
    static constexpr std::size_t kMaxDuplicates = 32;
    static constexpr Tsn kMaxAhead = 65'535;

    enum class Verdict : std::uint8_t { New, Duplicate, OutOfWindow };

    explicit DataTracker(std::uint32_t peer_initial_tsn);

    // Unwraps a TSN against the cumulative TSN.
    [[nodiscard]] Tsn unwrap(std::uint32_t wire) const { return unwrap_tsn(cum_, wire); }
    // Whether `tsn` is one to take (new and inside the window), without
    // recording it.
    [[nodiscard]] Verdict classify(Tsn tsn) const;
    // Records a TSN that was classified `New` and taken; a duplicate is
    // recorded for the next SACK with `duplicate`.
    void record(Tsn tsn);
    void duplicate(Tsn tsn);

    // FORWARD TSN: everything up to `new_cum` counts as received.
    void forward_to(Tsn new_cum);

    [[nodiscard]] Tsn cumulative() const { return cum_; }
    [[nodiscard]] bool has_gaps() const { return !above_.empty(); }
    [[nodiscard]] bool has_duplicates() const { return !duplicates_.empty(); }
    [[nodiscard]] std::size_t tracked() const { return above_.size(); }

    // A SACK of the current state; the duplicates are reported once.
    [[nodiscard]] SackChunk make_sack(std::uint32_t a_rwnd);

private:
    void advance();

    Tsn cum_;
    std::set<Tsn> above_;
    std::vector<std::uint32_t> duplicates_;
};

}  // namespace pelago::sctp
