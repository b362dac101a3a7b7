/*
 * Counts how often each person and each of their devices asks within a sliding window, and from
 * that decides whether an ask earns a refill. An ask must first pass its device's share, and only
 * then counts against the person's. Both tables are bounded: before a newcomer goes in, the
 * entries that asked least recently make room.
 */
#include "core/orchestrator/agent/nonce_askers.hpp"

#include <algorithm>

namespace halvern::core::agent {

namespace {

// A time exactly kAskerWindow old is already out. Without the first test a later time would give a
// negative age and pass.
bool within(base::Instant t, base::Instant now) { return t <= now && now - t < kAskerWindow; }

// Keeps the times of the window only (a clock that went back keeps nothing
// later than now); then at most `share` of them, so that one more tells a
// request past the share.
std::size_t count_in(std::deque<base::Instant>& times, base::Instant now, std::size_t share) {
    while (!times.empty() && !within(times.front(), now)) times.pop_front();
    while (!times.empty() && times.back() > now) times.pop_back();
    // With a share of 3, a fourth ask returns 4; a fifth drops the oldest and returns 4 again.
    // Asks past the share are recorded too, so steady asking stays past it.
    if (times.size() > share) times.pop_front();
    times.push_back(now);
    return times.size();
}

// The minimum sorts an empty history as quietest; it is only compared, since subtracting it could
// overflow.
base::Instant last_of(const std::deque<base::Instant>& times) {
    return times.empty() ? base::Instant::min() : times.back();
}

bool url_safe(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

std::optional<std::string> NonceAskers::device_of(const std::optional<std::string>& key_id) {
    if (!key_id || key_id->empty() || key_id->size() > 64 || !std::all_of(key_id->begin(), key_id->end(), url_safe)) {
        return std::nullopt;
    }
    return key_id;
}

NonceAskers::Asked NonceAskers::ask(std::int64_t person, const AskingDevice& device, base::Instant now) {
    // Runs before the reference below is taken, as it may erase entries.
    if (!asks_.contains(person) && asks_.size() >= kAskersKept) forget_quiet(now);
    Person& p = asks_[person];
    const std::string name = device.share_name();
    const std::size_t share = device.kind == AskingDevice::Kind::Unknown ? kUnknownShare : kDeviceShare;
    if (!p.devices.contains(name) && p.devices.size() >= kDevicesKept) {
        auto quietest = std::min_element(p.devices.begin(), p.devices.end(), [](const auto& a, const auto& b) {
            return last_of(a.second) < last_of(b.second);
        });
        p.devices.erase(quietest);
    }
    Asked asked;
    while (!p.counted.empty() && !within(p.counted.front(), now)) p.counted.pop_front();
    while (!p.counted.empty() && p.counted.back() > now) p.counted.pop_back();
    // Read after the pruning and before this ask is recorded.
    asked.fresh = p.counted.empty();
    asked.device_in_window = count_in(p.devices[name], now, share);
    // Returns without touching the person's count, so one noisy device can't use up the share of
    // the others.
    if (asked.device_in_window > share) {
        asked.device_past_share = true;
        asked.in_window = p.counted.size();
        return asked;
    }
    asked.in_window = count_in(p.counted, now, kAskerShare);
    asked.refill = asked.in_window <= kAskerShare;
    return asked;
}

void NonceAskers::forget_quiet(base::Instant now) {
    std::erase_if(asks_, [&](const auto& entry) {
        for (const auto& [name, times] : entry.second.devices) {
            // The newest time is enough, as times are appended in order.
            if (!times.empty() && within(times.back(), now)) return false;
        }
        return true;
    });
    if (asks_.size() < kAskersKept) return;
    // Everyone asked within the window: the one who asked least recently goes.
    auto last = [](const Person& p) {
        base::Instant at = base::Instant::min();
        for (const auto& [name, times] : p.devices) at = std::max(at, last_of(times));
        return at;
    };
    auto oldest = std::min_element(asks_.begin(), asks_.end(),
                                   [&](const auto& a, const auto& b) { return last(a.second) < last(b.second); });
    asks_.erase(oldest);
}

}  // namespace halvern::core::agent
