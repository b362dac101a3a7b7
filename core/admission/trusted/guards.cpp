#include "core/admission/trusted/guards.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/time.hpp"
#include "core/admission/viewer_keys/key/signed.hpp"

namespace halvern::core::trusted {

namespace {

namespace vk = viewer_keys;
constexpr std::string_view kTarget = "halvern_core::trusted";
constexpr std::int64_t kAttemptAgeMs = 2'592'000'000;

std::int64_t age_of(std::int64_t now, std::int64_t then) {
    std::int64_t age = 0;
    if (__builtin_sub_overflow(now, then, &age)) return now < then ? INT64_MIN : INT64_MAX;
    return age;
}

}  // namespace

TrustedRefusal store_refusal_code(const vk::StoreRefusal& refusal) {
    using Code = vk::StoreRefusal::Code;
    switch (refusal.code) {
        case Code::Damaged: return TrustedRefusal::Damaged;
        case Code::NewerVersion: return TrustedRefusal::NewerVersion;
        case Code::ChangedOnDisk:
        case Code::StaleBase:
        case Code::NeedsReopen:
        case Code::Write: return TrustedRefusal::WriteFailed;
        case Code::Busy: return TrustedRefusal::Busy;
        case Code::Removed:
        case Code::NotFound: return TrustedRefusal::NotFound;
        case Code::AlreadyActive: return TrustedRefusal::Added;
        case Code::OtherPerson: return TrustedRefusal::KeyOtherPerson;
        case Code::Full: return TrustedRefusal::Full;
        default: return TrustedRefusal::Refused;
    }
}

std::optional<TrustedRefusal> check_owner_device(const vk::ViewerKeyStore* store, std::string_view op) {
    if (store == nullptr) return TrustedRefusal::Refused;
    const vk::KeyList* list = store->loaded();
    if (list == nullptr) return std::nullopt;
    bool counting = false;
    for (const vk::ListedKey& k : list->keys) {
        if (k.role != vk::Role::Owner || vk::is_denied(*store, k)) continue;
        if (!k.unconfirmed) return std::nullopt;
        counting = true;
    }
    HLOG_DEBUG(kTarget,
               "trusted devices: refused no_owner_device (no working, confirmed owner-role key: strict mode would shut "
               "the owner out)",
               {"op", op}, {"owner_device", counting ? "needs_confirm" : "needs_device"});
    return TrustedRefusal::NoOwnerDevice;
}

const vk::Attempt* find_attempt(const vk::ViewerKeyStore& store, std::int64_t user, const vk::KeyId& key,
                                std::int64_t now_ms) {
    const vk::KeyList* list = store.loaded();
    if (list == nullptr) return nullptr;
    for (const vk::Attempt& a : list->notes.attempts) {
        if (a.telegram_user_id == user && a.key.key_id == key && age_of(now_ms, a.last_at) <= kAttemptAgeMs) return &a;
    }
    return nullptr;
}

std::optional<TrustedRefusal> allow_attempt(vk::ViewerKeyStore& store, std::int64_t user, const vk::KeyId& key,
                                            bool second_step, bool owner_here, vk::Role pressed, std::int64_t now_ms) {
    const std::string kid = vk::short_kid(key.text);
    auto keys = vk::person_keys(store, user);
    if (!keys) {
        auto r = vk::StoreRefusal::of(vk::StoreRefusal::Code::Damaged);
        HLOG_DEBUG(kTarget, fmt::format("trusted devices: allow refused ({}): the list cannot be read", r.display()),
                   {"telegram_user_id", user}, {"kid", kid});
        return store_refusal_code(r);
    }
    bool owner_key = !keys->owner_all.empty();
    now_ms = static_cast<std::int64_t>(base::non_negative_ms(now_ms));
    vk::KeyList& list = *store.loaded();
    auto first = std::find_if(list.notes.attempts.begin(), list.notes.attempts.end(), [&](const vk::Attempt& a) {
        return a.telegram_user_id == user && a.key.key_id == key;
    });
    if (find_attempt(store, user, key, now_ms) != nullptr) {
        vk::Role derived = owner_here ? vk::Role::Owner : vk::Role::Guest;
        if (derived != pressed) {
            HLOG_DEBUG(kTarget,
                       "trusted devices: allow refused role: the press named another role than the person's on this "
                       "PC now; nothing written, the attempt stays",
                       {"telegram_user_id", user}, {"kid", kid}, {"pressed", vk::role_name(pressed)},
                       {"derived", vk::role_name(derived)});
            return TrustedRefusal::Role;
        }
        bool needs = owner_here || owner_key;
        bool refused = needs && !second_step;
        HLOG_DEBUG(kTarget, fmt::format("trusted devices: allow {}", refused ? "refused second_step" : "may go on"),
                   {"telegram_user_id", user}, {"kid", kid}, {"owner_here", owner_here}, {"owner_key", owner_key},
                   {"needs_second_step", needs}, {"second_step", second_step});
        if (refused) return TrustedRefusal::SecondStep;
        return std::nullopt;
    }
    if (first != list.notes.attempts.end()) {
        std::int64_t age = age_of(now_ms, first->last_at);
        vk::age_out_attempts(true, list.notes.attempts, now_ms);
        HLOG_DEBUG(kTarget, "trusted devices: allow refused expired (the attempt is older than 30 days; it went)",
                   {"telegram_user_id", user}, {"kid", kid}, {"age_ms", age});
        return TrustedRefusal::Expired;
    }
    bool added = false;
    for (const vk::ListedKey& k : list.keys) {
        if (k.key.key_id == key && k.person.telegram_user_id == user && !vk::is_denied(store, k)) added = true;
    }
    HLOG_DEBUG(kTarget,
               fmt::format("trusted devices: allow refused: no such attempt ({})",
                           added ? "the device is in the list" : "it went"),
               {"telegram_user_id", user}, {"kid", kid}, {"added", added});
    return added ? TrustedRefusal::Added : TrustedRefusal::NotFound;
}

}  // namespace halvern::core::trusted
