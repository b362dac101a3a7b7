#pragma once
// Binding timings of a candidate pair, for statistics: the latest binding
// requests with the instant each was sent and, once answered, the instant
// its response arrived; the sum of the measured round trips; the count of
// responses.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

#include "media/common/time.hpp"

namespace pelago::ice {

struct BindingTiming {
    Instant sent{};
    std::optional<Instant> answered;
};

struct PairTimings {
    static constexpr std::size_t kKept = 16;
    std::deque<BindingTiming> requests;  // oldest first, at most kKept
    Duration total_round_trip_time{};
    std::uint64_t responses_received = 0;

    // The newest answered request's round trip (zero if negative), or none.
    [[nodiscard]] std::optional<Duration> current_round_trip_time() const {
        for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
            if (it->answered) return *it->answered < it->sent ? Duration{} : *it->answered - it->sent;
        }
        return std::nullopt;
    }
};

}  // namespace pelago::ice
