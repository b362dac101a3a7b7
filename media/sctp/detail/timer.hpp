#pragma once
// One protocol timer: its deadline, if running, and how many times it has
// expired in a row (the retransmission count of what it guards).

#include <optional>

#include "media/common/time.hpp"

namespace pelago::sctp::detail {

struct Timer {
    std::optional<Instant> at;
    int expirations = 0;

    void start(Instant deadline) { at = deadline; }
    void stop() {
        at.reset();
        expirations = 0;
    }
    [[nodiscard]] bool running() const { return at.has_value(); }
    // "A timer that fires exactly at now counts as due."
    [[nodiscard]] bool due(Instant now) const { return at && *at <= now; }
};

inline void earliest(std::optional<Instant>& acc, const Timer& t) {
    if (t.at && (!acc || *t.at < *acc)) acc = t.at;
}

}  // namespace pelago::sctp::detail
