// The seat's side of the server's pairing, binding, owner and party
// messages as the orchestrator's dispatch hands them over: the pairing
// requests, the pc_allow keys and the trusted devices' upkeep run on the
// admission's own functions.

#include "app/src/start/wiring/admission_link/agent_admission.hpp"
#include "base/log/log.hpp"
#include "core/admission/admission/bindings.hpp"
#include "core/admission/admission/pairing.hpp"
#include "core/admission/admission/party/party.hpp"
#include "core/admission/trusted/records.hpp"
#include "core/admission/trusted/state.hpp"
#include "core/admission/viewer_keys/key/signed.hpp"

namespace halvern::core::admission {

namespace {

PcAllowState pc_allow_state_of(transport::signaling::OwnerRequestStatus s) {
    using S = transport::signaling::OwnerRequestStatus;
    switch (s) {
        case S::Pending: return PcAllowState::Pending;
        case S::Confirmed: return PcAllowState::Confirmed;
        case S::Applied: return PcAllowState::Applied;
        case S::Declined: return PcAllowState::Declined;
        case S::Expired: return PcAllowState::Expired;
        case S::Cancelled: return PcAllowState::Cancelled;
        case S::Refused: break;
    }
    return PcAllowState::Refused;
}

}  // namespace

void AgentAdmission::trusted_tick(base::Instant /*now*/) { trusted::trusted_tick(trusted_, agent_now_(), unix_now_()); }

void AgentAdmission::forget_expired_pair_request() { admission::forget_expired_pair_request(admission_, agent_now_()); }

void AgentAdmission::pair_request_on_screen(std::optional<std::string_view> request_id) {
    admission::pair_request_on_screen(admission_, request_id);
}

std::string AgentAdmission::on_pair_request(std::string_view request_id, std::int64_t telegram_user_id,
                                            const std::optional<std::string>& first_name,
                                            const std::optional<std::string>& username,
                                            const std::optional<base::json::Value>& viewer_key) {
    const PairRequestMessage message{std::string(request_id), telegram_user_id, first_name, username, viewer_key};
    return fate_name(admission::on_pair_request(admission_, message, agent_now_()));
}

void AgentAdmission::pc_allow_expired() { admission::pc_allow_expired(admission_, agent_now_()); }

void AgentAdmission::pc_allow_check(std::optional<std::string_view> request_id, std::int64_t telegram_user_id,
                                    transport::signaling::OwnerRequestStatus state,
                                    std::optional<std::uint64_t> left_ms) {
    admission::pc_allow_check(admission_, request_id, telegram_user_id, pc_allow_state_of(state), left_ms,
                              agent_now_());
}

std::vector<std::uint64_t> AgentAdmission::bound_after_pc_allow(std::int64_t telegram_user_id) {
    std::vector<std::uint64_t> tickets;
    auto& held = admission_.pairs.pc_allow;
    for (auto it = held.begin(); it != held.end();) {
        if (it->second.card.telegram_user_id != telegram_user_id) {
            ++it;
            continue;
        }
        const AcceptedKeyCard card = std::move(it->second.card);
        it = held.erase(it);
        const std::string kid = vk::short_kid(card.card.key.key_id.text);
        const vk::ViewerKeyStore* store = trusted_.store;
        if (store == nullptr || store->loaded() == nullptr || trusted::admission_mode(store) == AdmissionMode::Strict) {
            HLOG_DEBUG(kAdmissionTarget, "admission: BindingAdded after pc_allow in strict mode: the key is forgotten",
                       {"user_id", telegram_user_id}, {"kid", kid});
            continue;
        }
        if (trusted::owner_on_pc(trusted_, telegram_user_id)) {
            HLOG_DEBUG(kAdmissionTarget,
                       "admission: BindingAdded after pc_allow for an owner on this PC: the key is forgotten, not "
                       "activated (it would land a guest's)",
                       {"user_id", telegram_user_id}, {"kid", kid});
            continue;
        }
        // On the server's word: a guest's key, unconfirmed.
        AllowOutcome out = write_allowed_key(admission_, *store, card, vk::Role::Guest, true, true);
        if (!out.staged) continue;
        tickets.push_back(out.staged->ticket);
        staged_.insert_or_assign(out.staged->ticket, std::move(out.staged->change));
    }
    return tickets;
}

std::vector<std::pair<std::string, agent::Role>> AgentAdmission::owners_changed(std::optional<std::int64_t> owner) {
    const auto role_now = [&](std::int64_t person) {
        return owner && person == *owner ? vk::Role::Owner : vk::Role::Guest;
    };
    std::uint64_t moved = 0;
    for (auto& [person, guest] : admission_.bound_people) {
        const bool now = role_now(person) == vk::Role::Guest;
        if (now != guest) ++moved;
        guest = now;
    }
    HLOG_DEBUG(kAdmissionTarget,
               owner ? "admission: owner_changed rewrites the binding roles (the account named is the owner, every "
                       "other a guest)"
                     : "admission: owner_changed rewrites the binding roles (no owner: every binding a guest)",
               {"owner", owner ? std::to_string(*owner) : std::string("-")}, {"moved", moved},
               {"bound", admission_.bound_people.size()});
    admission::owners_changed(trusted_, admission_.bound_people);

    // `requested` is ordered by session id.
    std::vector<std::pair<std::string, agent::Role>> sessions;
    for (auto& [id, s] : admission_.requested) {
        if (!s.decided_offer) continue;
        if (!s.decided.keyed) {
            const vk::Role now = role_now(s.decided.telegram_user_id);
            s.requested.role = role_now(s.requested.telegram_user_id);
            if (s.decided.role != now) {
                s.decided.role = now;
                HLOG_DEBUG(kAdmissionTarget, "admission: owner_changed moves an unsigned session's role",
                           {"session", id}, {"role", vk::role_name(now)});
            }
        }
        sessions.emplace_back(id, s.decided.role == vk::Role::Owner ? agent::Role::Owner : agent::Role::Guest);
    }
    return sessions;
}

std::optional<agent::PartyAck> AgentAdmission::party_join(const base::json::Value& join) {
    std::optional<std::string_view> party_id;
    if (join.is_object()) {
        if (const base::json::Value* v = vk::member(join, "party_id"); v != nullptr && v->is_string()) {
            party_id = v->as_string();
        }
    }
    const auto id = party::read_party_statement(party_id, party::PartyOp::Join);
    if (!id) return std::nullopt;
    return party::take_party_join(trusted_, admission_.rate, admission_.device_id, *id, join, agent_now_(),
                                  unix_now_());
}

std::optional<agent::PartyAck> AgentAdmission::party_leave(std::string_view party_id) {
    const auto id = party::read_party_statement(party_id, party::PartyOp::Leave);
    if (!id) return std::nullopt;
    return party::take_party_leave(trusted_, admission_.rate, *id, agent_now_(), unix_now_());
}

}  // namespace halvern::core::admission
