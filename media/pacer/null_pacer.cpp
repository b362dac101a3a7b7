/*
 * Serves queues by last send time rather than by rate: a step stores the states, a poll picks
 * among them, and a registered send moves that queue behind those that sent earlier.
 */
#include "media/pacer/null_pacer.hpp"

#include <algorithm>

namespace pelago::pacer {

void NullPacer::handle_timeout(Instant, std::vector<QueueState>&& states) {
    wake_ = false;
    states_.swap(states);
}

std::optional<Instant> NullPacer::last_send(const QueueId& id) const {
    for (const auto& [q, at] : last_sends_) {
        if (q == id) return at;
    }
    return std::nullopt;
}

std::optional<QueueId> NullPacer::poll_queue() {
    const QueueState* best = nullptr;
    std::optional<Instant> best_at;
    for (const auto& q : states_) {
        if (!q.has_waiting()) continue;
        const auto at = last_send(q.id);
        // A queue with no recorded send ends the scan and wins over one found earlier.
        if (!at) {
            best = &q;
            break;
        }
        // The strict comparison leaves a tie with the queue seen first.
        if (!best || *at < *best_at) {
            best = &q;
            best_at = at;
        }
    }
    if (!best) return std::nullopt;
    wake_ = true;
    return best->id;
}

void NullPacer::register_send(Instant now, const QueueId& queue) {
    for (auto& [q, at] : last_sends_) {
        if (q == queue) {
            at = now;
            return;
        }
    }
    last_sends_.emplace_back(queue, now);
}

std::optional<Instant> NullPacer::poll_timeout() const {
    // A recorded send is not in the future, so returning it makes the timer due at once; the next
    // step clears `wake_`.
    if (!wake_ || last_sends_.empty()) return std::nullopt;
    Instant earliest = last_sends_.front().second;
    for (const auto& [q, at] : last_sends_) earliest = std::min(earliest, at);
    return earliest;
}

}  // namespace pelago::pacer
