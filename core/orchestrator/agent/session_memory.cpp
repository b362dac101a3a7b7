#include "core/orchestrator/agent/session_memory.hpp"

namespace halvern::core::agent {

void SessionMemory::note(std::string_view session, base::Instant now, std::optional<std::int64_t> telegram_user_id) {
    forget_old(now);
    std::string id(session);
    if (!ids_.emplace(id, telegram_user_id).second) return;
    order_.emplace_back(now, std::move(id));
    while (order_.size() > bounds_.most) {
        ids_.erase(order_.front().second);
        order_.pop_front();
    }
}

bool SessionMemory::holds(const std::string& session, base::Instant now) {
    forget_old(now);
    return ids_.contains(session);
}

std::optional<std::int64_t> SessionMemory::person_of(const std::string& session, base::Instant now) {
    forget_old(now);
    const auto it = ids_.find(session);
    return it == ids_.end() ? std::nullopt : it->second;
}

void SessionMemory::forget(const std::string& session) {
    if (ids_.erase(session) == 0) return;
    std::erase_if(order_, [&](const auto& entry) { return entry.second == session; });
}

void SessionMemory::forget_old(base::Instant now) {
    if (!bounds_.age) return;
    // A clock that went back keeps what it has.
    while (!order_.empty() && now >= order_.front().first && now - order_.front().first >= *bounds_.age) {
        ids_.erase(order_.front().second);
        order_.pop_front();
    }
}

}  // namespace halvern::core::agent
