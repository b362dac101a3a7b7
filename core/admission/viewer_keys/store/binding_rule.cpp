#include "core/admission/viewer_keys/store/binding_rule.hpp"

#include <algorithm>
#include <set>

#include "base/log/log.hpp"

namespace halvern::core::viewer_keys {

namespace {

constexpr std::int64_t kGraceMs = 600'000;
constexpr std::int64_t kAttemptCountsMs = 2'592'000'000;
constexpr std::size_t kMaxLastBindings = 4'096;
constexpr std::uint64_t kMaxUserId = 9'007'199'254'740'991;

std::int64_t saturating_age(std::int64_t now, std::int64_t then) {
    std::int64_t age = 0;
    if (__builtin_sub_overflow(now, then, &age)) return now < then ? INT64_MIN : INT64_MAX;
    return age;
}

std::string opt_text(const std::optional<std::int64_t>& v) { return v ? std::to_string(*v) : std::string("none"); }

}  // namespace

std::expected<RuleOutcome, StoreRefusal> store_binding_rule(ViewerKeyStore& store,
                                                            const std::map<std::uint64_t, Role>& bindings,
                                                            std::int64_t now_ms) {
    if (store.needs_reopen) {
        HLOG_DEBUG(kStoreTarget, "viewer keys: the binding list's rule not run: memory may be behind the disk (a reopen first)",
                   {"named", bindings.size()});
        return std::unexpected(StoreRefusal::of(StoreRefusal::Code::NeedsReopen));
    }
    KeyList* list = store.loaded();
    if (list == nullptr) {
        HLOG_DEBUG(kStoreTarget,
                   "viewer keys: the binding list's rule not run: the list is damaged (nothing changes until a repair)",
                   {"named", bindings.size()});
        return std::unexpected(StoreRefusal::of(StoreRefusal::Code::Damaged));
    }
    const auto token_at_start = list->notes.grant_token;
    const std::optional<std::vector<KnownBinding>> old_last = list->notes.last_bindings;

    std::set<std::int64_t> people;
    for (const ListedKey& k : list->keys) people.insert(k.person.telegram_user_id);
    for (const RemovedKey& t : list->tombstones) people.insert(t.telegram_user_id);
    for (const Attempt& a : list->notes.attempts) {
        if (saturating_age(now_ms, a.last_at) <= kAttemptCountsMs) people.insert(a.telegram_user_id);
    }
    if (old_last) {
        for (const KnownBinding& b : *old_last) people.insert(b.telegram_user_id);
    }
    auto named = [&](std::int64_t user) { return user > 0 && bindings.contains(static_cast<std::uint64_t>(user)); };
    auto in_old = [&](std::int64_t user) {
        return old_last && std::any_of(old_last->begin(), old_last->end(),
                                       [&](const KnownBinding& b) { return b.telegram_user_id == user; });
    };
    auto has_working_owner = [&](std::int64_t user) {
        return std::any_of(list->keys.begin(), list->keys.end(), [&](const ListedKey& k) {
            return k.person.telegram_user_id == user && k.role == Role::Owner && !is_denied(store, k);
        });
    };

    RuleOutcome out;
    std::size_t unnamed = 0, graced = 0, in_order = 0;
    std::vector<std::pair<std::int64_t, std::vector<KeyId>>> taken;
    for (std::int64_t user : people) {
        if (named(user)) continue;
        ++unnamed;
        std::optional<std::int64_t> grace_ends;
        for (const ListedKey& k : list->keys) {
            if (k.person.telegram_user_id != user) continue;
            std::int64_t age = saturating_age(now_ms, k.added_at);
            if (age >= 0 && age < kGraceMs) {
                std::int64_t ends = k.added_at + kGraceMs;
                grace_ends = grace_ends ? std::min(*grace_ends, ends) : ends;
            }
        }
        if (grace_ends) {
            ++graced;
            out.due_at = out.due_at ? std::min(*out.due_at, *grace_ends) : *grace_ends;
            HLOG_DEBUG(kStoreTarget,
                       "viewer keys: the rule: not named, but a key of theirs is younger than the grace: skipped for "
                       "now (their binding may be on its way)",
                       {"user_id", user}, {"grace_ends_at", *grace_ends});
            continue;
        }
        bool owner = has_working_owner(user);
        std::vector<KeyId> guest_keys;
        for (const ListedKey& k : list->keys) {
            if (k.person.telegram_user_id == user && k.role == Role::Guest && !is_denied(store, k)) {
                guest_keys.push_back(k.key.key_id);
            }
        }
        if (owner) {
            ++in_order;
        } else if (!guest_keys.empty()) {
            taken.emplace_back(user, std::move(guest_keys));
        } else if (!old_last || old_last->empty() || !in_old(user)) {
            ++in_order;
        } else {
            taken.emplace_back(user, std::vector<KeyId>{});
        }
    }

    for (auto& [user, keys] : taken) {
        if (!keys.empty()) {
            deny_now(store, keys);
            carry_pending_removals(store, keys, origin::Server{}, now_ms);
            note_person_removed(store, user, "the rule: a removed person's guest keys leave");
        }
        HLOG_INFO(kStoreTarget,
                  "viewer keys: the rule: not named by the current binding list: their guest-role keys leave (origin "
                  "server), they leave the stored list; their sessions end",
                  {"user_id", user}, {"guest_keys", keys.size()}, {"kids", kids_text(keys)}, {"at", now_ms});
        out.taken.push_back(user);
        out.denied.insert(out.denied.end(), keys.begin(), keys.end());
    }

    // The new binding list: the people with keys are never left out.
    std::set<std::int64_t> with_keys;
    for (const ListedKey& k : list->keys) with_keys.insert(k.person.telegram_user_id);
    std::vector<KnownBinding> first, second;
    std::size_t left_out = 0, out_of_range = 0, repeated = 0;
    std::set<std::uint64_t> met;
    for (const auto& [user, role] : bindings) {
        if (user < 1 || user > kMaxUserId) {
            ++out_of_range;
            continue;
        }
        if (!met.insert(user).second) {
            ++repeated;
            continue;
        }
        KnownBinding b{static_cast<std::int64_t>(user), role};
        if (with_keys.contains(b.telegram_user_id)) {
            first.push_back(b);
        } else if (second.size() < kMaxLastBindings) {
            second.push_back(b);
        } else {
            ++left_out;
        }
    }
    std::size_t room = first.size() >= kMaxLastBindings ? 0 : kMaxLastBindings - first.size();
    if (second.size() > room) {
        left_out += second.size() - room;
        second.resize(room);
    }
    std::vector<KnownBinding> next = first;
    next.insert(next.end(), second.begin(), second.end());
    std::sort(next.begin(), next.end(),
              [](const KnownBinding& a, const KnownBinding& b) { return a.telegram_user_id < b.telegram_user_id; });
    if (left_out > 0) {
        HLOG_WARN(kStoreTarget,
                  "viewer keys: more bindings than the last known list keeps: the people with keys first, the rest "
                  "left out (an unbind of theirs while away is not seen)",
                  {"bindings", bindings.size()}, {"kept", next.size()}, {"left_out", left_out},
                  {"max", kMaxLastBindings});
    }

    std::vector<std::int64_t> left_users;
    if (old_last) {
        for (const KnownBinding& b : *old_last) {
            if (!named(b.telegram_user_id) && !has_working_owner(b.telegram_user_id)) left_users.push_back(b.telegram_user_id);
        }
    }
    if (!(old_last && *old_last == next)) {
        HLOG_DEBUG(kStoreTarget, "viewer keys: the last known binding list noted (the next write carries it)",
                   {"bindings", next.size()},
                   {"was", old_last ? std::to_string(old_last->size()) : std::string("none")},
                   {"left", left_users.size()}, {"out_of_range", out_of_range}, {"repeated", repeated});
        list->notes.last_bindings = std::move(next);
        for (std::int64_t user : left_users) note_person_removed(store, user, "a person left the stored binding list");
        out.list_noted = true;
    }
    out.rotated = list->notes.grant_token != token_at_start;
    HLOG_DEBUG(kStoreTarget, "viewer keys: the binding list's rule run (in memory; the next write carries it)",
               {"named", bindings.size()}, {"stored", old_last ? old_last->size() : 0}, {"unnamed", unnamed},
               {"graced", graced}, {"in_order", in_order}, {"taken", out.taken.size()}, {"denied", out.denied.size()},
               {"rotated", out.rotated}, {"list_noted", out.list_noted}, {"due_at", opt_text(out.due_at)});
    return out;
}

}  // namespace halvern::core::viewer_keys
