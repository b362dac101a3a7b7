#include "core/orchestrator/agent/refused_requests.hpp"

namespace halvern::core::agent {

void RefusedRequests::note(std::string_view session, base::Instant now) {
    forget_old(now);
    std::string id(session);
    if (!ids_.insert(id).second) return;
    order_.emplace_back(now, std::move(id));
    while (order_.size() > kRefusedRequestsKept) {
        ids_.erase(order_.front().second);
        order_.pop_front();
    }
}

bool RefusedRequests::holds(const std::string& session, base::Instant now) {
    forget_old(now);
    return ids_.contains(session);
}

void RefusedRequests::forget(const std::string& session) {
    if (ids_.erase(session) == 0) return;
    std::erase_if(order_, [&](const auto& entry) { return entry.second == session; });
}

void RefusedRequests::forget_old(base::Instant now) {
    // A clock that went back keeps what it has.
    while (!order_.empty() && now >= order_.front().first && now - order_.front().first >= kRefusedRequestMemory) {
        ids_.erase(order_.front().second);
        order_.pop_front();
    }
}

}  // namespace halvern::core::agent
