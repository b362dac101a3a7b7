#pragma once
// Who asks for the PC's nonces. The PC issues four nonces a batch and at
// most one batch every 2 s, and the backend hands one to each session
// request as it comes; a person whose requests keep coming must not be what
// keeps the batches going while someone who asks now and then finds none.
//
// Each session request that took a nonce or asks for one counts against
// its person over the last `kAskerWindow`. A person past `kAskerShare` such
// requests in that window asks for no refill: their requests still take
// what the backend holds, but no longer make the PC issue more for them. A
// person with none in the window is served first: their request asks for
// the refill at the earliest moment the rate allows. The batch size and the
// rate are unchanged, so the backend sees the same messages.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_map>

#include "base/time.hpp"

namespace halvern::core::agent {

inline constexpr base::Duration kAskerWindow = std::chrono::seconds(10);
// Two batches' worth: a viewer that asks again while it has no nonce stays
// well within it.
inline constexpr std::size_t kAskerShare = 8;
// People remembered at most; the quietest are forgotten first.
inline constexpr std::size_t kAskersKept = 1024;

class NonceAskers {
public:
    struct Asked {
        // Whether this request may ask for a refill.
        bool refill = false;
        // None of this person's requests in the window before this one.
        bool fresh = false;
        // This person's requests in the window, this one included (counted
        // up to one past the share).
        std::size_t in_window = 0;
    };

    // Counts one request of `person` at `now` (monotonic).
    Asked ask(std::int64_t person, base::Instant now);

    [[nodiscard]] std::size_t people() const { return asks_.size(); }

private:
    void forget_quiet(base::Instant now);

    std::unordered_map<std::int64_t, std::deque<base::Instant>> asks_;
};

}  // namespace halvern::core::agent
