#include "core/orchestrator/agent/nonce_askers.hpp"

#include <algorithm>

namespace halvern::core::agent {

namespace {

bool within(base::Instant t, base::Instant now) { return t <= now && now - t < kAskerWindow; }

}  // namespace

NonceAskers::Asked NonceAskers::ask(std::int64_t person, base::Instant now) {
    if (!asks_.contains(person) && asks_.size() >= kAskersKept) forget_quiet(now);
    std::deque<base::Instant>& times = asks_[person];
    // A clock that went back keeps nothing older than now.
    while (!times.empty() && !within(times.front(), now)) times.pop_front();
    while (!times.empty() && times.back() > now) times.pop_back();
    Asked asked;
    asked.fresh = times.empty();
    // The deque holds one more than the share at most: enough to tell.
    if (times.size() > kAskerShare) times.pop_front();
    times.push_back(now);
    asked.in_window = times.size();
    asked.refill = times.size() <= kAskerShare;
    return asked;
}

void NonceAskers::forget_quiet(base::Instant now) {
    std::erase_if(asks_, [&](const auto& entry) { return entry.second.empty() || !within(entry.second.back(), now); });
    if (asks_.size() < kAskersKept) return;
    // Everyone asked within the window: the one who asked least recently goes.
    auto oldest = std::min_element(asks_.begin(), asks_.end(), [](const auto& a, const auto& b) {
        return a.second.back() < b.second.back();
    });
    asks_.erase(oldest);
}

}  // namespace halvern::core::agent
