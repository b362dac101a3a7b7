#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "core/admission/viewer_keys/key/signed.hpp"
#include "core/admission/viewer_keys/store/attempts.hpp"

namespace halvern::core::viewer_keys {

namespace {

constexpr std::size_t kPerPersonCap = 4;
constexpr std::size_t kAllCap = 64;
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
        const Attempt& a = attempts[i];
        HLOG_DEBUG(kStoreTarget, message, {"kid", short_kid(a.key.key_id.text)}, {"user_id", a.telegram_user_id},
                   {"last_at", a.last_at}, {"cap", cap}, {"merged", merged});
        attempts.erase(attempts.begin() + static_cast<std::ptrdiff_t>(i));
    };
    std::set<std::int64_t> people;
    if (person && !merged) {
        people.insert(*person);
    } else {
        for (const Attempt& a : attempts) people.insert(a.telegram_user_id);
    }
    for (std::int64_t p : people) {
        auto of_person = [p](const Attempt& a) { return a.telegram_user_id == p; };
        while (static_cast<std::size_t>(std::count_if(attempts.begin(), attempts.end(), of_person)) > kPerPersonCap) {
            evict(*oldest(attempts, of_person), kPerPersonCap,
                  "viewer keys: the person's oldest attempt evicted (the per-person cap)");
        }
    }
    while (attempts.size() > kAllCap) {
        evict(*oldest(attempts, [](const Attempt&) { return true; }), kAllCap,
              "viewer keys: the oldest attempt evicted (the cap in all)");
    }
    if (merged) return true;
    return std::any_of(attempts.begin(), attempts.end(), [&](const Attempt& a) {
        return a.telegram_user_id == added->telegram_user_id && a.key.key_id == added->key.key_id;
    });
}

void age_out_attempts(bool has_list, std::vector<Attempt>& attempts, std::int64_t now_ms) {
    if (!has_list) return;
    auto gone = std::erase_if(attempts, [&](const Attempt& a) {
        std::int64_t age = 0;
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

const char* note_outcome_name(NoteOutcome outcome) {
    switch (outcome) {
        case NoteOutcome::New: return "New";
        case NoteOutcome::Repeated: return "Repeated";
        case NoteOutcome::NotRecorded: return "NotRecorded";
        case NoteOutcome::Ignored: return "Ignored";
    }
    return "Ignored";
}

std::optional<AttemptJournalItem> note_attempt(ViewerKeyStore* store, bool bound, const Attempt& attempt,
                                               const RefusalVerdict& verdict, const AttemptViewHook& tell_view) {
    constexpr std::string_view kAdmission = "halvern_core::admission";
    const std::string kid = short_kid(attempt.key.key_id.text);
    const std::int64_t user = attempt.telegram_user_id;
    const std::int64_t now = attempt.last_at;
    if (!bound) {
        HLOG_DEBUG(kAdmission, "admission: a refused new device of a person not in the bindings: no attempt",
                   {"user_id", user}, {"kid", kid});
        return std::nullopt;
    }
    std::optional<NoteOutcome> outcome;
    if (store != nullptr) {
        if (user < 1 || user > 9'007'199'254'740'991 || now < 0) {
            HLOG_DEBUG(kStoreTarget, "viewer keys: an attempt out of range ignored (the file could not hold it)",
                       {"kid", kid}, {"user_id", user}, {"now_ms", now});
            outcome = NoteOutcome::Ignored;
        } else {
            KeyList* list = store->loaded();
            if (list != nullptr) age_out_attempts(true, list->notes.attempts, now);
            if (list == nullptr) {
                HLOG_DEBUG(kStoreTarget, "viewer keys: no list to note an attempt on", {"kid", kid}, {"user_id", user});
                outcome = NoteOutcome::Ignored;
            } else if (std::any_of(list->keys.begin(), list->keys.end(),
                                   [&](const ListedKey& k) { return k.key.key_id == attempt.key.key_id; }) ||
                       std::any_of(list->tombstones.begin(), list->tombstones.end(),
                                   [&](const RemovedKey& t) { return t.key.key_id == attempt.key.key_id; })) {
                HLOG_DEBUG(kStoreTarget, "viewer keys: a key in the list or removed is no attempt", {"kid", kid},
                           {"user_id", user});
                outcome = NoteOutcome::Ignored;
            } else {
                auto& attempts = list->notes.attempts;
                auto same = std::find_if(attempts.begin(), attempts.end(), [&](const Attempt& a) {
                    return a.telegram_user_id == user && a.key.key_id == attempt.key.key_id;
                });
                if (same != attempts.end()) {
                    if (now < same->first_at) {
                        HLOG_DEBUG(kStoreTarget,
                                   "viewer keys: attempt repeated before its first try by the clock: last try kept at "
                                   "the first",
                                   {"user_id", user}, {"first_at", same->first_at}, {"now_ms", now});
                    }
                    same->last_at = std::max(now, same->first_at);
                    if (same->count != UINT32_MAX) ++same->count;
                    same->role = attempt.role;
                    HLOG_DEBUG(kStoreTarget, "viewer keys: attempt repeated", {"kid", kid}, {"user_id", user},
                               {"count", same->count});
                    outcome = NoteOutcome::Repeated;
                } else {
                    Attempt added = attempt;
                    added.first_at = now;
                    added.last_at = now;
                    added.count = 1;
                    attempts.push_back(added);
                    bool kept = evict_attempts(attempts, user, &added);
                    HLOG_DEBUG(kStoreTarget, "viewer keys: attempt noted", {"kid", kid}, {"user_id", user},
                               {"recorded", kept}, {"total", attempts.size()});
                    outcome = kept ? NoteOutcome::New : NoteOutcome::NotRecorded;
                }
            }
        }
    }
    if (tell_view) tell_view(user, attempt.key.key_id, outcome == NoteOutcome::New, now);
    bool journal = outcome == NoteOutcome::New || outcome == NoteOutcome::NotRecorded;
    HLOG_DEBUG(kAdmission, "admission: another device's attempt", {"user_id", user}, {"kid", kid},
               {"noted", outcome ? note_outcome_name(*outcome) : "none"}, {"journal", journal});
    if (!journal) return std::nullopt;
    return AttemptJournalItem{attempt.key.key_id, attempt.kind, attempt.platform,
                              verdict.detail.value_or(verdict.code), user, now};
}

}  // namespace halvern::core::viewer_keys
