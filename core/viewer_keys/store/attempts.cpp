/*
 * Prunes the recorded attempts: those whose key the list now holds for the same person, those
 * above the caps, those too old, and one named by the caller. An attempt is identified by the pair
 * of Telegram user id and key id, and its age comes from `last_at`. The functions edit the
 * caller's data in place and return or log what went; saving the result is left to the caller.
 */
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "core/viewer_keys/key/signed.hpp"
#include "core/viewer_keys/store/store.hpp"

namespace halvern::core::viewer_keys {

namespace {

constexpr std::size_t kPerPersonCap = 4;
constexpr std::size_t kAllCap = 64;
// Past the signed 32-bit range, so the constant needs its 64-bit type.
constexpr std::int64_t kAttemptAgeMs = 2'592'000'000;  // 30 days

// The index of the oldest attempt among those `pick` takes (the first of
// equals), or none.
template <class Pick>
std::optional<std::size_t> oldest(const std::vector<Attempt>& attempts, Pick pick) {
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < attempts.size(); ++i) {
        if (!pick(attempts[i])) continue;
        if (!best || attempts[i].last_at < attempts[*best].last_at) best = i;
    }
    return best;
}

}  // namespace

std::size_t drop_listed_attempts(KeyList& list, std::string_view what) {
    auto& attempts = list.notes.attempts;
    if (attempts.empty()) return 0;
    // Pairs decide what goes, bare key ids only what is counted: a key listed for person 7 removes
    // person 7's attempt with it and leaves person 8's.
    std::set<std::pair<std::int64_t, KeyId>> listed;
    std::set<KeyId> any_listed;
    for (const ListedKey& k : list.keys) {
        listed.emplace(k.person.telegram_user_id, k.key.key_id);
        any_listed.insert(k.key.key_id);
    }
    std::vector<std::string> dropped;
    std::erase_if(attempts, [&](const Attempt& a) {
        if (!listed.contains({a.telegram_user_id, a.key.key_id})) return false;
        dropped.push_back(fmt::format("{}:{}", a.telegram_user_id, short_kid(a.key.key_id.text)));
        return true;
    });
    // Counted after the erasure, so a match here is a key listed for somebody else.
    std::size_t kept = static_cast<std::size_t>(
        std::count_if(attempts.begin(), attempts.end(), [&](const Attempt& a) { return any_listed.contains(a.key.key_id); }));
    if (!dropped.empty() || kept > 0) {
        HLOG_DEBUG(kStoreTarget, "viewer keys: attempts of keys in the list: the same person's go, another person's stay",
                   {"what", what}, {"dropped", fmt::format("{}", fmt::join(dropped, ","))},
                   {"kept_of_another_persons_key", kept});
    }
    return dropped.size();
}

bool evict_attempts(std::vector<Attempt>& attempts, std::optional<std::int64_t> person, const Attempt* added) {
    bool merged = added == nullptr;
    auto evict = [&](std::size_t i, std::size_t cap, const char* message) {
        // The reference does not outlive the erase below, so the log line comes first.
        const Attempt& a = attempts[i];
        HLOG_DEBUG(kStoreTarget, message, {"kid", short_kid(a.key.key_id.text)}, {"user_id", a.telegram_user_id},
                   {"last_at", a.last_at}, {"cap", cap}, {"merged", merged});
        attempts.erase(attempts.begin() + static_cast<std::ptrdiff_t>(i));
    };
    std::set<std::int64_t> people;
    // With a new attempt only the given person is checked; after a merge everybody is.
    if (person && !merged) {
        people.insert(*person);
    } else {
        for (const Attempt& a : attempts) people.insert(a.telegram_user_id);
    }
    for (std::int64_t p : people) {
        auto of_person = [p](const Attempt& a) { return a.telegram_user_id == p; };
        while (static_cast<std::size_t>(std::count_if(attempts.begin(), attempts.end(), of_person)) > kPerPersonCap) {
            // A count above the cap means a match exists, so `oldest` has an index to give.
            evict(*oldest(attempts, of_person), kPerPersonCap,
                  "viewer keys: the person's oldest attempt evicted (the per-person cap)");
        }
    }
    while (attempts.size() > kAllCap) {
        evict(*oldest(attempts, [](const Attempt&) { return true; }), kAllCap,
              "viewer keys: the oldest attempt evicted (the cap in all)");
    }
    if (merged) return true;
    // The new attempt can itself be the oldest and be evicted, so the caller learns whether it is
    // still there. `added` is read after the erasures and must not point into `attempts`.
    return std::any_of(attempts.begin(), attempts.end(), [&](const Attempt& a) {
        return a.telegram_user_id == added->telegram_user_id && a.key.key_id == added->key.key_id;
    });
}

void age_out_attempts(bool has_list, std::vector<Attempt>& attempts, std::int64_t now_ms) {
    if (!has_list) return;
    auto gone = std::erase_if(attempts, [&](const Attempt& a) {
        std::int64_t age = 0;
        // A difference too large for 64 bits is pinned to the end it overflowed towards: a far
        // future `last_at` counts as young and stays, a far past one goes. An age of exactly 30
        // days also stays.
        if (__builtin_sub_overflow(now_ms, a.last_at, &age)) age = now_ms < a.last_at ? INT64_MIN : INT64_MAX;
        return age > kAttemptAgeMs;
    });
    if (gone > 0) HLOG_DEBUG(kStoreTarget, "viewer keys: attempts older than 30 days dropped", {"gone", gone});
}

bool drop_attempt(bool has_list, std::vector<Attempt>& attempts, std::int64_t telegram_user_id, const KeyId& key) {
    if (!has_list) return false;
    auto n = std::erase_if(attempts, [&](const Attempt& a) {
        return a.telegram_user_id == telegram_user_id && a.key.key_id == key;
    });
    HLOG_DEBUG(kStoreTarget, "viewer keys: attempt dropped", {"kid", short_kid(key.text)}, {"user_id", telegram_user_id},
               {"dropped", n > 0});
    return n > 0;
}

}  // namespace halvern::core::viewer_keys
