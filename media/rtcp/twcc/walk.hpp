#pragma once
// Walking the statuses of a received transport-wide feedback in order.

#include <cstddef>
#include <optional>
#include <vector>

#include "media/common/time.hpp"
#include "media/rtcp/packets.hpp"
#include "media/rtcp/twcc/ids.hpp"

namespace pelago::rtcp {

struct TwccStatus {
    TwccSeq seq = 0;
    TwccSymbol symbol = TwccSymbol::NotReceived;
    // For received statuses: the reference instant plus every delta so far.
    std::optional<Instant> arrival;
    friend bool operator==(const TwccStatus&, const TwccStatus&) = default;
};

// Statuses are numbered from the extended `base_seq` upward, `status_count`
// of them, chunk by chunk (positions of the last chunk past the count are
// ignored). Each received status takes the next delta, which moves the
// running time by delta x 250 us (a negative large delta moves it back); the
// walk ends early when the deltas run out. Read packets always carry a delta
// of the right size per status; a mismatch is a fault of the caller.
class TwccWalk {
public:
    TwccWalk(const Twcc& feedback, Instant reference, TwccSeq base_seq);
    [[nodiscard]] std::optional<TwccStatus> next();

private:
    const Twcc& t_;
    Instant time_;
    TwccSeq seq_;
    std::size_t chunk_ = 0;
    std::size_t in_chunk_ = 0;
    std::size_t done_ = 0;
    std::size_t delta_ = 0;
    bool ended_ = false;
};

// The whole walk.
[[nodiscard]] std::vector<TwccStatus> parse_twcc(const Twcc& feedback, Instant reference, TwccSeq base_seq);

}  // namespace pelago::rtcp
