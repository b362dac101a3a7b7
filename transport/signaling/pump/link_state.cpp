#include "transport/signaling/pump/link_state.hpp"

#include "transport/signaling/log_target.hpp"

namespace halvern::transport::signaling {

void LinkState::heard_at(std::uint64_t ms) {
    std::uint64_t seen = last_heard_ms.load(std::memory_order_relaxed);
    while (ms > seen && !last_heard_ms.compare_exchange_weak(seen, ms, std::memory_order_relaxed)) {
    }
}

void LinkState::finish(LinkEnd end) {
    {
        std::lock_guard lock(mutex_);
        end_ = end;
    }
    live.store(false, std::memory_order_release);
}

std::optional<LinkEnd> LinkState::end() const {
    std::lock_guard lock(mutex_);
    return end_;
}

std::shared_ptr<LinkState> new_link_state(base::Duration silence_long, base::Instant now) {
    auto state = std::make_shared<LinkState>();
    state->started_at = now;
    state->silence_limit_ms.store(whole_ms(silence_long));
    return state;
}

std::optional<LinkEnd> read_link_state(const LinkState& state) { return state.end(); }

}  // namespace halvern::transport::signaling
