#pragma once
// The pass-through pacer of a session without a bandwidth estimator: every
// queue with packets may send at once, the one that sent longest ago (or
// never) first. It starts no probes and sends no padding of its own.

#include <optional>
#include <utility>
#include <vector>

#include "media/common/time.hpp"
#include "media/pacer/queue.hpp"

namespace pelago::pacer {

class NullPacer {
public:
    // Takes the states by a swap, as the leaky bucket does.
    void handle_timeout(Instant now, std::vector<QueueState>&& states);
    // The waiting queue that never sent, else the one whose last send is
    // earliest (the first in order on ties).
    std::optional<QueueId> poll_queue();
    void register_send(Instant now, const QueueId& queue);
    // While a poll found a queue: the earliest last send, so that the
    // session polls again at once.
    [[nodiscard]] std::optional<Instant> poll_timeout() const;

    [[nodiscard]] const std::vector<QueueState>& queue_states() const { return states_; }

private:
    [[nodiscard]] std::optional<Instant> last_send(const QueueId& id) const;

    std::vector<QueueState> states_;
    std::vector<std::pair<QueueId, Instant>> last_sends_;
    bool wake_ = false;
};

}  // namespace pelago::pacer
