#include <algorithm>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "core/admission/viewer_keys/key/domain_tags.hpp"
#include "core/admission/viewer_keys/store/changes.hpp"
#include "core/admission/viewer_keys/store/vetting.hpp"

namespace halvern::core::viewer_keys {

namespace {

constexpr std::size_t kMaxTombstones = 4'096;

bool same_rpk(const ListedKey& k, const ViewerKey& rpk) { return k.rpk && k.rpk->spki == rpk.spki; }

std::optional<std::string> name_or(const std::optional<std::string>& attested, const std::optional<std::string>& old) {
    if (attested) {
        if (auto clean = name_text(*attested)) return clean;
    }
    return old;
}

}  // namespace

Bytes recovery_message(const RecoveryRequest& r) {
    return signed_message({kRecoveryTag, r.device_id, r.session_id, r.key.key.key_id.bytes, r.nonce});
}

std::expected<RecoveryPlan, StoreRefusal> check_recovery(const ViewerKeyStore& store, const RecoveryRequest& r,
                                                         std::int64_t now_ms) {
    using Code = StoreRefusal::Code;
    const KeyList* list = store.loaded();
    if (list == nullptr) return std::unexpected(StoreRefusal::of(Code::Damaged));
    const KeyId& id = r.key.key.key_id;
    const std::string kid = short_kid(id.text);
    const std::int64_t user = r.attested.telegram_user_id;
    if (r.attested_key_id != id.text) {
        HLOG_DEBUG(kStoreTarget, "viewer keys: recovery: the attestation is another key's", {"kid", kid},
                   {"attested", short_kid(r.attested_key_id)});
        return std::unexpected(StoreRefusal::of(Code::RecoverAttestation));
    }
    if (r.recovery_key.spki == r.key.key.spki) {
        return std::unexpected(StoreRefusal::invalid("the recovery key is the device key itself"));
    }
    std::vector<const ListedKey*> candidates;
    std::size_t with_rpk = 0;
    std::size_t pending = 0;
    for (const ListedKey& k : list->keys) {
        if (!same_rpk(k, r.recovery_key)) continue;
        ++with_rpk;
        if (k.person.telegram_user_id != user) continue;
        if (store.denied.contains(k.key.key_id)) {
            ++pending;
        } else {
            candidates.push_back(&k);
        }
    }
    HLOG_DEBUG(kStoreTarget, "viewer keys: recovery: candidates by recovery key and person", {"user_id", user},
               {"same_rpk", with_rpk}, {"pending_excluded", pending}, {"candidates", candidates.size()});
    if (candidates.empty()) return std::unexpected(StoreRefusal::of(Code::RecoverNoRecord));
    if (verify_signature(*candidates.front()->rpk, recovery_message(r), r.rsig) != SignatureCheck::Verified) {
        return std::unexpected(StoreRefusal::of(Code::RecoverBadSig));
    }
    for (const ListedKey& k : list->keys) {
        if (same_rpk(k, r.recovery_key) && k.person.telegram_user_id != user) {
            HLOG_DEBUG(kStoreTarget, "viewer keys: recovery: the recovery key is on another person's key too",
                       {"kid", kid}, {"user_id", user}, {"other_user_id", k.person.telegram_user_id});
            return std::unexpected(StoreRefusal::of(Code::RpkConflict));
        }
    }
    if (std::any_of(list->keys.begin(), list->keys.end(), [&](const ListedKey& k) { return k.key.key_id == id; })) {
        return std::unexpected(StoreRefusal::with(Code::AlreadyActive, id.text));
    }
    for (const RemovedKey& t : list->tombstones) {
        if (t.key.key_id == id) return std::unexpected(StoreRefusal::removed(id.text, origin_name(t.origin)));
    }
    bool any_guest = std::any_of(candidates.begin(), candidates.end(), [](const ListedKey* k) { return k->role == Role::Guest; });
    Role role = any_guest ? Role::Guest : Role::Owner;
    const ListedKey* templ = *std::find_if(candidates.begin(), candidates.end(), [&](const ListedKey* k) { return k->role == role; });
    bool unconfirmed = std::any_of(candidates.begin(), candidates.end(), [](const ListedKey* k) { return k->unconfirmed; });
    if (unconfirmed && list->trusted_devices_mode) return std::unexpected(StoreRefusal::of(Code::KeyUnconfirmed));
    if (list->tombstones.size() + candidates.size() > kMaxTombstones) {
        HLOG_DEBUG(kStoreTarget, "viewer keys: no room for the replaced keys' tombstones",
                   {"tombstones", list->tombstones.size()}, {"replacing", candidates.size()});
        return std::unexpected(StoreRefusal::with(Code::Full, "tombstones"));
    }
    Person person{user, name_or(r.attested.first_name, templ->person.first_name),
                  name_or(r.attested.username, templ->person.username)};

    RecoveryPlan plan;
    for (const ListedKey* c : candidates) plan.replaced.push_back(c->key.key_id);
    std::vector<KeyId> parents;
    for (const ListedKey* c : candidates) {
        for (const KeyId& p : source_parents(c->source)) {
            bool is_candidate = std::find(plan.replaced.begin(), plan.replaced.end(), p) != plan.replaced.end();
            if (!is_candidate && std::find(parents.begin(), parents.end(), p) == parents.end()) parents.push_back(p);
        }
    }
    plan.list = *list;
    std::vector<ListedKey> leaving;
    std::erase_if(plan.list.keys, [&](const ListedKey& k) {
        if (std::find(plan.replaced.begin(), plan.replaced.end(), k.key.key_id) == plan.replaced.end()) return false;
        leaving.push_back(k);
        return true;
    });
    for (const KeyId& rid : plan.replaced) {
        auto it = std::find_if(leaving.begin(), leaving.end(), [&](const ListedKey& k) { return k.key.key_id == rid; });
        plan.list.tombstones.push_back(make_tombstone(*it, origin::Replaced{id}, now_ms));
    }
    ListedKey record;
    record.key = r.key.key;
    record.person = person;
    record.role = role;
    record.kind = r.key.kind;
    record.platform = r.key.platform;
    record.rpk = r.recovery_key;
    record.source = source::Recover{plan.replaced, parents};
    record.unconfirmed = unconfirmed;
    record.added_at = now_ms;
    plan.list.keys.push_back(std::move(record));
    plan.what = fmt::format("recovered: key {} of user {} ({}{}) replaced {} key(s): {}; inherits {} edge(s): {}", kid,
                            user, role == Role::Owner ? "owner" : "guest", unconfirmed ? ", unconfirmed" : "",
                            plan.replaced.size(), kids_text(plan.replaced), parents.size(), kids_text(parents));
    plan.kid = id;
    plan.user_id = user;
    plan.role = role;
    plan.unconfirmed = unconfirmed;
    return plan;
}

}  // namespace halvern::core::viewer_keys
