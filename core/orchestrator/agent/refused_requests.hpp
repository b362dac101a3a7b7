#pragma once
// The session requests the PC refused or ended before admitting them, kept
// a while by id. A page can send thousands of requests a minute and end
// each at once; the backend forwards every end, and the PC has already sent
// its own (busy, unbound, paused). What comes for such a request later is
// not read again and writes no line of its own: the log's summary of the
// requests not admitted counts it. Bounded in count and in age, so a flood
// holds no more than `kRefusedRequestsKept` ids.

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "base/time.hpp"

namespace halvern::core::agent {

// The longest a refused request's id is remembered: its messages in flight
// come long before.
inline constexpr base::Duration kRefusedRequestMemory = std::chrono::seconds(60);
// Ids kept at most; the oldest go first. A flood of 300 requests a second
// fills it in half a minute, long after their ends came.
inline constexpr std::size_t kRefusedRequestsKept = 8192;

class RefusedRequests {
public:
    // The request `session` was refused or ended at `now` (monotonic)
    // before it was admitted.
    void note(std::string_view session, base::Instant now);
    // Whether messages for `session` belong to a request refused earlier.
    [[nodiscard]] bool holds(const std::string& session, base::Instant now);
    // A new request under that id is read afresh.
    void forget(const std::string& session);

    [[nodiscard]] std::size_t size() const { return ids_.size(); }

private:
    void forget_old(base::Instant now);

    std::deque<std::pair<base::Instant, std::string>> order_;
    std::unordered_set<std::string> ids_;
};

}  // namespace halvern::core::agent
