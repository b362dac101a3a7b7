/*
 * Forwards each call to whichever pacer the variant holds and fills in what the pass-through pacer
 * lacks: it yields no padding request and no probe cluster, and it has no use for packet sizes.
 */
#include "media/pacer/pacer.hpp"

namespace pelago::pacer {

std::optional<PaddingRequest> Pacer::handle_timeout(Instant now, std::vector<QueueState>&& states) {
    if (auto* l = leaky()) return l->handle_timeout(now, std::move(states));
    // A null `leaky()` leaves NullPacer as the one other alternative of the variant.
    std::get<NullPacer>(p_).handle_timeout(now, std::move(states));
    return std::nullopt;
}

std::optional<PolledQueue> Pacer::poll_queue() {
    if (auto* l = leaky()) return l->poll_queue();
    auto q = std::get<NullPacer>(p_).poll_queue();
    if (!q) return std::nullopt;
    return PolledQueue{*q, std::nullopt};
}

void Pacer::register_send(Instant now, std::uint64_t size, const QueueId& queue) {
    if (auto* l = leaky()) return l->register_send(now, size, queue);
    std::get<NullPacer>(p_).register_send(now, queue);
}

std::optional<Instant> Pacer::poll_timeout() const {
    if (const auto* l = leaky()) return l->poll_timeout();
    return std::get<NullPacer>(p_).poll_timeout();
}

}  // namespace pelago::pacer
