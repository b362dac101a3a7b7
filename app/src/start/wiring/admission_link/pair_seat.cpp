// The seat's pairing side: the requests waiting for «Разрешить», the person's
// standing on this PC, the allow press and the queueing of what it staged.

#include <algorithm>

#include "app/src/start/wiring/admission_link/agent_admission.hpp"
#include "base/log/log.hpp"
#include "core/admission/admission/bindings.hpp"
#include "core/admission/admission/pairing.hpp"
#include "core/admission/trusted/records.hpp"
#include "core/admission/viewer_keys/key/signed.hpp"

namespace halvern::core::admission {

namespace {

std::array<std::uint8_t, 32> key_digest(const vk::ViewerKey& key) { return vk::sha256_of_pieces({key.spki}); }

agent::HeldPairKey held_key(const AcceptedKeyCard& c) {
    agent::HeldPairKey k;
    k.key_id = c.card.key.key_id;
    k.digest = key_digest(c.card.key);
    k.kind = c.card.kind;
    k.platform = c.card.platform;
    if (c.card.rpk) k.rpk = c.card.rpk->key_id.text;
    return k;
}

agent::PairRequestHold hold_of(std::int64_t user, const std::optional<AcceptedKeyCard>& card) {
    agent::PairRequestHold h;
    h.telegram_user_id = user;
    if (card) h.key = held_key(*card);
    return h;
}

std::vector<std::int64_t> sorted_owners(const trusted::TrustedState& t) {
    return {t.bound_owners.begin(), t.bound_owners.end()};  // a std::set is sorted
}

bool has_confirmed_owner_key(const vk::ViewerKeyStore& store) {
    const vk::KeyList* list = store.loaded();
    if (list == nullptr) return false;
    return std::ranges::any_of(list->keys, [&](const vk::ListedKey& k) {
        return k.role == vk::Role::Owner && !k.unconfirmed && !vk::is_denied(store, k);
    });
}

}  // namespace

std::optional<agent::PairRequestHold> AgentAdmission::pair_request_entry(std::string_view request_id) {
    if (auto w = admission_.pairs.waiting.find(request_id); w != admission_.pairs.waiting.end()) {
        return hold_of(w->second.telegram_user_id, w->second.card);
    }
    if (auto h = admission_.pairs.pc_allow.find(request_id); h != admission_.pairs.pc_allow.end()) {
        return hold_of(h->second.card.telegram_user_id, h->second.card);
    }
    return std::nullopt;
}

std::optional<agent::PairRequestHold> AgentAdmission::waiting_pair_request(std::string_view request_id) {
    auto w = admission_.pairs.waiting.find(request_id);
    if (w == admission_.pairs.waiting.end()) return std::nullopt;
    return hold_of(w->second.telegram_user_id, w->second.card);
}

agent::TrustedDevicesState AgentAdmission::trusted_devices_state() {
    agent::TrustedDevicesState s;
    const vk::ViewerKeyStore* store = trusted_.store;
    s.keys_loaded = store != nullptr && store->loaded() != nullptr;
    s.available = s.keys_loaded;
    s.strict = trusted::admission_mode(store) == AdmissionMode::Strict;
    s.owners = trusted_.bound_owners;
    s.panel_token = trusted_.epoch;
    s.unsigned_since_panel = trusted_.live;
    return s;
}

agent::PcRole AgentAdmission::person_role_on_pc(std::int64_t telegram_user_id) {
    const vk::ViewerKeyStore* store = trusted_.store;
    // Without a confirmed owner device the list cannot tell an owner apart.
    if (store == nullptr || !has_confirmed_owner_key(*store)) return agent::PcRole::Unknown;
    return trusted::owner_on_pc(trusted_, telegram_user_id) ? agent::PcRole::Owner : agent::PcRole::Guest;
}

std::optional<bool> AgentAdmission::has_working_owner_key(std::int64_t telegram_user_id) {
    if (trusted_.store == nullptr || trusted_.store->loaded() == nullptr) return std::nullopt;
    const auto keys = vk::person_keys(*trusted_.store, telegram_user_id);
    return keys && !keys->owner_working.empty();
}

AllowPlan AgentAdmission::plan_allow_key_write(std::int64_t telegram_user_id,
                                               const std::optional<agent::HeldPairKey>& key, bool not_owner, bool via) {
    // The plan reads the key card the request was accepted with.
    const AcceptedKeyCard* card = nullptr;
    if (key) {
        auto matches = [&](const AcceptedKeyCard& c) {
            return c.telegram_user_id == telegram_user_id && same_key(c.card.key.key_id, key->key_id) &&
                   key_digest(c.card.key) == key->digest;
        };
        for (const auto& [id, w] : admission_.pairs.waiting) {
            if (w.card && matches(*w.card)) card = &*w.card;
        }
        for (const auto& [id, h] : admission_.pairs.pc_allow) {
            if (card == nullptr && matches(h.card)) card = &h.card;
        }
    }
    const vk::Role pressed = not_owner ? vk::Role::Guest : vk::Role::Owner;
    if (trusted_.store == nullptr || (key && card == nullptr)) {
        AllowPlan plan;
        if (key && card == nullptr) {
            HLOG_DEBUG(kAdmissionTarget, "admission: allow plan: the key is held by no request here; not written",
                       {"user_id", telegram_user_id}, {"kid", vk::short_kid(key->key_id.text)});
        }
        if (!key) return plan;
        plan.kind = via ? AllowPlan::Kind::PcAllow : AllowPlan::Kind::Refused;
        plan.staging = AllowPlan::Staging::Refused;
        plan.refused = AllowPlan::RefusedKind::Unavailable;
        return plan;
    }
    AllowPlan plan = allow_plan(*trusted_.store, sorted_owners(trusted_), telegram_user_id, card, pressed, via);
    if (card == nullptr) return plan;
    if (via) {
        if (plan.kind == AllowPlan::Kind::PcAllow && trusted_.store->loaded() == nullptr) {
            plan.staging = AllowPlan::Staging::Refused;
            plan.refused = AllowPlan::RefusedKind::Unavailable;
        }
        return plan;
    }
    // A session not signed by a confirmed owner key since the panel opened,
    // or a panel other than the one the key came through, leaves the key
    // unconfirmed, as the press writes it.
    const bool tainted = trusted_.live > 0 || card->panel_token != trusted_.epoch;
    if (plan.kind == AllowPlan::Kind::Writes) plan.unconfirmed = plan.unconfirmed || tainted;
    if (plan.kind == AllowPlan::Kind::Refused && trusted_.store->loaded() != nullptr) plan.tainted = tainted;
    return plan;
}

bool AgentAdmission::answer_pair_request(std::string_view request_id) {
    return admission::answer_pair_request(admission_, request_id, agent_now_());
}

agent::AllowPairRecord AgentAdmission::allow_pair_request(std::string_view request_id,
                                                          std::optional<std::int64_t> person, agent::Role role,
                                                          bool non_owner_connected, bool second_step) {
    agent::AllowPairRecord record;
    record.via_pc_allow = non_owner_connected;
    record.second_step = second_step;
    if (trusted_.store == nullptr) {
        HLOG_WARN(kAdmissionTarget, "admission: allow: no viewer-key store; refused", {"request", request_id});
        record.refused = true;
        return record;
    }
    // The press takes the request out; its key is read first.
    std::optional<agent::HeldPairKey> held;
    if (auto w = admission_.pairs.waiting.find(request_id); w != admission_.pairs.waiting.end() && w->second.card) {
        held = held_key(*w->second.card);
    }
    const AllowPress press{request_id, person, role_of(role), non_owner_connected, second_step};
    const TrustWindow window{trusted_.epoch, trusted_.live};
    AllowOutcome out =
        admission::allow_pair_request(admission_, *trusted_.store, sorted_owners(trusted_), window, press, agent_now_());
    switch (out.kind) {
        case AllowOutcome::Kind::NotWaiting: record.refused = true; return record;
        case AllowOutcome::Kind::SecondStep: record.second_step_required = true; return record;
        case AllowOutcome::Kind::Role: record.role_refused = true; return record;
        case AllowOutcome::Kind::GoAhead: break;
    }
    record.with_key = held.has_value();
    record.unconfirmed = out.unconfirmed;
    record.key_id = out.key_id;
    if (held && out.key_id && same_key(held->key_id, *out.key_id)) record.digest = held->digest;
    if (out.staged) {
        record.staged_ticket = out.staged->ticket;
        staged_.insert_or_assign(out.staged->ticket, std::move(out.staged->change));
    }
    return record;
}

void AgentAdmission::pairing_request_ended(std::string_view request_id) {
    admission::pairing_request_ended(admission_, request_id);
}

void AgentAdmission::queue_admission_change(std::uint64_t ticket) {
    auto it = staged_.find(ticket);
    if (it == staged_.end()) {
        HLOG_DEBUG(kAdmissionTarget, "admission: no staged change under the ticket; nothing queued", {"ticket", ticket});
        return;
    }
    vk::AdmissionChange change = std::move(it->second);
    staged_.erase(it);
    trusted::queue_admission_change(trusted_, ticket, std::move(change));
}

bool AgentAdmission::person_unbound(std::int64_t telegram_user_id, std::optional<agent::Role> role, agent::UnbindBy by,
                                    std::uint64_t unknown_sessions) {
    admission_.unknown_sessions = unknown_sessions;
    std::optional<vk::Role> known;
    if (role) known = role_of(*role);
    return admission::person_unbound(trusted_, telegram_user_id, known,
                                     by == agent::UnbindBy::Server ? vk::RemovalBy::Server : vk::RemovalBy::Pc,
                                     admission_.window_count(), unix_now_());
}

}  // namespace halvern::core::admission
