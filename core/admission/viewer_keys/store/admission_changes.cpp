#include "core/admission/viewer_keys/store/admission_changes.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "core/admission/viewer_keys/key/signed.hpp"

namespace halvern::core::viewer_keys {

namespace {

constexpr std::size_t kMaxSnapshot = 256;
constexpr std::int64_t kTouchWriteMs = 600'000;

const char* ground_name(const AddGround& g) {
    static const char* names[] = {"pair", "endorse", "grant", "first_use", "party"};
    return names[g.index()];
}

StagedAdd refused(StoreRefusal r) { return StagedAdd{StageResult{std::move(r)}, std::nullopt, std::nullopt}; }
StagedAdd nothing() { return StagedAdd{StageResult{StageResult::Nothing{}}, std::nullopt, std::nullopt}; }
StagedAdd changed(StoreChange c) { return StagedAdd{StageResult{std::move(c)}, std::nullopt, std::nullopt}; }

StagedAdd stage_recover(ViewerKeyStore& store, const RecoveryRequest& r, std::int64_t now_ms) {
    const std::string kid = short_kid(r.key.key.key_id.text);
    const std::string rpk = short_kid(r.recovery_key.key_id.text);
    const std::int64_t user = r.attested.telegram_user_id;
    auto refuse = [&](StoreRefusal x) {
        HLOG_DEBUG(kStoreTarget, fmt::format("viewer keys: recovery refused ({})", x.display()), {"kid", kid},
                   {"rpk", rpk}, {"user_id", user}, {"reason", x.code_name()});
        return refused(std::move(x));
    };
    if (auto gate = begin_change(store, "recover"); !gate) return refuse(gate.error());
    auto plan = check_recovery(store, r, now_ms);
    if (!plan) return refuse(plan.error());
    StoreChange change = stage_write(store, std::move(plan->list), std::move(plan->what));
    RecoverContext context = *plan;
    HLOG_DEBUG(kStoreTarget, "viewer keys: recovery staged", {"kid", kid}, {"rpk", rpk}, {"user_id", user},
               {"role", role_name(context.role)}, {"unconfirmed", context.unconfirmed},
               {"replaced", kids_text(context.replaced)});
    register_in_flight(store, change);
    return StagedAdd{StageResult{std::move(change)}, std::nullopt, std::move(context)};
}

StagedAdd stage_touch(ViewerKeyStore& store, const KeyId& key, std::int64_t now_ms) {
    const std::string kid = short_kid(key.text);
    auto refuse = [&](StoreRefusal r) {
        HLOG_DEBUG(kStoreTarget, fmt::format("viewer keys: touch refused ({})", r.display()), {"kid", kid},
                   {"reason", r.code_name()});
        return refused(std::move(r));
    };
    KeyList* list = store.loaded();
    if (list == nullptr) return refuse(StoreRefusal::of(StoreRefusal::Code::Damaged));
    auto it = std::find_if(list->keys.begin(), list->keys.end(), [&](const ListedKey& k) { return k.key.key_id == key; });
    if (it == list->keys.end()) return refuse(StoreRefusal::with(StoreRefusal::Code::NotFound, key.text));
    it->last_used_at = now_ms;
    auto stored = store.stored_last_used.find(key);
    bool worth = stored == store.stored_last_used.end() || !(list->notes == store.written_notes);
    if (!worth) {
        std::int64_t age = 0;
        if (__builtin_sub_overflow(now_ms, stored->second, &age)) age = now_ms < stored->second ? INT64_MIN : INT64_MAX;
        worth = age >= kTouchWriteMs;
    }
    if (!worth) {
        HLOG_TRACE(kStoreTarget, "viewer keys: use noted in memory; the file's value is recent", {"kid", kid},
                   {"stored", stored->second});
        return nothing();
    }
    if (auto gate = begin_change(store, "touch"); !gate) {
        HLOG_DEBUG(kStoreTarget, "viewer keys: use noted in memory; written with a later change", {"kid", kid},
                   {"reason", gate.error().code_name()});
        return nothing();
    }
    StoreChange change = stage_write(store, *store.loaded(), fmt::format("key {} used", kid));
    register_in_flight(store, change);
    return changed(std::move(change));
}

StagedAdd stage_snapshot(ViewerKeyStore& store, const std::vector<SnapshotPerson>& offered, std::int64_t now_ms) {
    auto refuse = [&](StoreRefusal r) {
        HLOG_DEBUG(kStoreTarget, fmt::format("viewer keys: first_use snapshot refused ({})", r.display()),
                   {"offered", offered.size()}, {"reason", r.code_name()});
        return refused(std::move(r));
    };
    if (auto gate = begin_change(store, "first_use snapshot"); !gate) return refuse(gate.error());
    const KeyList* list = store.loaded();
    if (list == nullptr) return refuse(StoreRefusal::of(StoreRefusal::Code::Damaged));
    if (list->first_use_snapshot) {
        HLOG_DEBUG(kStoreTarget, "viewer keys: first_use snapshot exists already; the new one ignored",
                   {"offered", offered.size()});
        return nothing();
    }
    if (offered.size() > kMaxSnapshot) {
        return refuse(StoreRefusal::invalid(fmt::format("{} people in the snapshot", offered.size())));
    }
    std::vector<SnapshotPerson> taken;
    for (const SnapshotPerson& p : offered) {
        auto person = telegram_user_id_in_range(p.person.first_name, p.person.username, p.person.telegram_user_id);
        if (!person) {
            HLOG_WARN(kStoreTarget, "viewer keys: first_use snapshot: a person with a user id out of range; skipped",
                      {"user_id", p.person.telegram_user_id});
            continue;
        }
        auto earlier = std::find_if(taken.begin(), taken.end(), [&](const SnapshotPerson& t) {
            return t.person.telegram_user_id == p.person.telegram_user_id;
        });
        if (earlier == taken.end()) {
            taken.push_back(SnapshotPerson{*person, p.role});
            continue;
        }
        Role kept = earlier->role == Role::Owner && p.role == Role::Owner ? Role::Owner : Role::Guest;
        HLOG_WARN(kStoreTarget, "viewer keys: first_use snapshot: a person listed twice; kept once with the lesser role",
                  {"user_id", p.person.telegram_user_id}, {"first", role_name(earlier->role)},
                  {"again", role_name(p.role)}, {"kept", role_name(kept)});
        earlier->role = kept;
    }
    std::size_t owners = static_cast<std::size_t>(
        std::count_if(taken.begin(), taken.end(), [](const SnapshotPerson& p) { return p.role == Role::Owner; }));
    KeyList copy = *list;
    std::size_t n = taken.size();
    copy.first_use_snapshot = FirstUseSnapshot{now_ms, std::move(taken)};
    StoreChange change =
        stage_write(store, std::move(copy), fmt::format("first_use snapshot taken: {} people, {} owner(s)", n, owners));
    register_in_flight(store, change);
    HLOG_DEBUG(kStoreTarget, "viewer keys: first_use snapshot staged", {"offered", offered.size()});
    return changed(std::move(change));
}

}  // namespace

StagedAdd stage_add(ViewerKeyStore& store, const NewKey& key, const AddGround& ground, std::int64_t now_ms) {
    const std::string kid = short_kid(key.key.key_id.text);
    auto refuse = [&](StoreRefusal r) {
        HLOG_DEBUG(kStoreTarget, fmt::format("viewer keys: add refused ({})", r.display()), {"kid", kid},
                   {"ground", ground_name(ground)}, {"reason", r.code_name()});
        return refused(std::move(r));
    };
    if (auto gate = begin_change(store, "add"); !gate) return refuse(gate.error());
    auto plan = check_add(store, key, ground, now_ms);
    if (!plan) return refuse(plan.error());
    StoreChange change = stage_write(store, std::move(plan->list), std::move(plan->what));
    AddContext context = *plan;
    HLOG_DEBUG(kStoreTarget, "viewer keys: add staged", {"kid", kid}, {"ground", ground_name(ground)},
               {"user_id", context.user_id}, {"role", role_name(context.role)}, {"unconfirmed", context.unconfirmed},
               {"rpk_dropped", context.rpk_dropped}, {"lifted", context.lifted.value_or("-")},
               {"known_person", context.known_person});
    register_in_flight(store, change);
    return StagedAdd{StageResult{std::move(change)}, std::move(context), std::nullopt};
}

StagedAdd stage_admission_change(ViewerKeyStore& store, const AdmissionChange& change, std::int64_t now_ms) {
    if (const auto* add = std::get_if<admission_change::Add>(&change)) return stage_add(store, add->key, add->ground, now_ms);
    if (const auto* recover = std::get_if<admission_change::Recover>(&change)) {
        return stage_recover(store, recover->request, now_ms);
    }
    if (const auto* touch = std::get_if<admission_change::Touch>(&change)) return stage_touch(store, touch->key, now_ms);
    if (const auto* snap = std::get_if<admission_change::Snapshot>(&change)) {
        return stage_snapshot(store, snap->people, now_ms);
    }
    return StagedAdd{stage_notes_write(store), std::nullopt, std::nullopt};
}

}  // namespace halvern::core::viewer_keys
