// The trusted-devices dialog's requests: the checks made at once, the
// refusals answered at once, the keys denied at once, and the hand-over of
// every write of the viewer-keys file to the trusted-devices queue, which
// answers the window when its file job ends.

#include <fmt/core.h>

#include "base/log/log.hpp"
#include "base/overload.hpp"
#include "core/admission/trusted/guards.hpp"
#include "core/admission/viewer_keys/key/signed.hpp"
#include "core/orchestrator/agent/agent.hpp"
#include "core/orchestrator/agent/command.hpp"
#include "core/orchestrator/agent/key_sweep.hpp"

namespace halvern::core::agent {

namespace {

constexpr std::string_view kTrusted = "halvern_core::trusted";
constexpr std::string_view kStore = "halvern_core::viewer_keys::store";

std::string_view op_name(const TrustedAsk& ask) {
    return std::visit(base::Overload{
                          [](const TrustedAsk::SetMode& m) -> std::string_view { return m.on ? "mode_on" : "mode_off"; },
                          [](const TrustedAsk::Remove&) -> std::string_view { return "remove"; },
                          [](const TrustedAsk::RemovePerson&) -> std::string_view { return "remove_person"; },
                          [](const TrustedAsk::Confirm&) -> std::string_view { return "confirm"; },
                          [](const TrustedAsk::AttemptAllow&) -> std::string_view { return "attempt_allow"; },
                          [](const TrustedAsk::AttemptHide&) -> std::string_view { return "attempt_hide"; },
                          [](const TrustedAsk::Repair& r) -> std::string_view {
                              return std::visit(base::Overload{
                                                    [](const RepairStep::Reopen&) { return "reopen"; },
                                                    [](const RepairStep::Restore&) { return "restore"; },
                                                    [](const RepairStep::Reset&) { return "reset"; },
                                                },
                                                r.step.v);
                          },
                          [](const TrustedAsk::PartyLeave&) -> std::string_view { return "party_leave"; },
                      },
                      ask.v);
}

TrustedRefusal code_of(const viewer_keys::StoreRefusal& refusal) { return trusted::store_refusal_code(refusal); }

void refuse(TrustedRequest& request, std::string_view op, TrustedRefusal code) {
    HLOG_DEBUG(kTrusted, fmt::format("trusted devices: refused ({})", agent_text::trusted_refusal_code(code)),
               {"command", op}, {"code", agent_text::trusted_refusal_code(code)});
    if (!request.reply.send(std::unexpected(code))) {
        HLOG_DEBUG(kTrusted, "trusted devices: refused; the window stopped waiting for the answer", {"command", op});
    }
}

bool bound_owner(Agent& agent, std::int64_t user, bool& bound) {
    std::lock_guard lock(agent.status->mutex);
    for (const auto& b : agent.status->status.bound) {
        if (b.telegram_user_id == user) {
            bound = true;
            return b.role == Role::Owner;
        }
    }
    return false;
}

// Runs the ask's own checks and immediate steps; the refusal to answer, or
// none when the operation was queued.
std::optional<TrustedRefusal> serve(Agent& agent, Admission& admission, TrustedRequest& request, std::string_view op) {
    auto queue = [&] {
        admission.enqueue_op(op, request.ask, std::move(request.reply));
        return std::optional<TrustedRefusal>();
    };
    auto& ask = request.ask.v;
    if (auto* m = std::get_if<TrustedAsk::SetMode>(&ask)) {
        if (m->on) {
            if (auto r = admission.refuse_session_window(m->token, op)) return r;
            if (auto r = admission.check_owner_device(op)) return r;
        }
        return queue();
    }
    if (auto* r = std::get_if<TrustedAsk::Remove>(&ask)) {
        const std::string kid = viewer_keys::short_kid(r->key_id.text);
        if (auto refused = admission.remove_key_at_pc(r->key_id)) {
            HLOG_DEBUG(kStore, fmt::format("viewer keys: «Удалить» refused ({}); nothing denied", refused->display()),
                       {"kid", kid}, {"reason", refused->code_name()});
            const TrustedRefusal code = code_of(*refused);
            HLOG_DEBUG(kTrusted, fmt::format("trusted devices: remove refused ({})", agent_text::trusted_refusal_code(code)),
                       {"kid", kid}, {"refusal", refused->code_name()});
            return code;
        }
        return queue();
    }
    if (auto* p = std::get_if<TrustedAsk::RemovePerson>(&ask)) {
        const std::int64_t user = p->telegram_user_id;
        bool bound = false;
        const bool by_bound_owners = bound_owner(agent, user, bound);
        const bool by_stored_list = admission.stored_list_owner(user);
        if (by_bound_owners || by_stored_list) {
            HLOG_DEBUG(kTrusted, "trusted devices: remove person: the latest known list names them the owner",
                       {"telegram_user_id", user}, {"by_bound_owners", by_bound_owners},
                       {"by_stored_list", by_stored_list}, {"bound", bound});
        }
        const auto keys = admission.person_keys(user);
        if (!keys) {
            HLOG_DEBUG(kTrusted,
                       fmt::format("trusted devices: remove person refused damaged ({}): the list cannot say who they are",
                                   keys.error().display()),
                       {"telegram_user_id", user});
            return code_of(keys.error());
        }
        if (by_bound_owners || by_stored_list || keys->owner_key_works) {
            HLOG_DEBUG(kTrusted, "trusted devices: remove person refused owner (the owner is never removed as a person)",
                       {"telegram_user_id", user}, {"owner_by_binding", by_bound_owners},
                       {"owner_by_list", by_stored_list}, {"owner_key", keys->owner_key_works});
            return TrustedRefusal::Owner;
        }
        if (keys->owner_keys) {
            HLOG_DEBUG(kTrusted,
                       "trusted devices: remove person: no owner-role key of theirs works (each leaving) — no owner "
                       "guard",
                       {"telegram_user_id", user});
        }
        const auto removed = admission.remove_person_at_pc(user);
        if (!removed) return code_of(removed.error());
        HLOG_INFO(kTrusted, "trusted devices: a person removed at the PC: their walk denied at once; one write carries it",
                  {"telegram_user_id", user}, {"kids", *removed ? "changed" : "none"});
        if (*removed) return queue();
        return TrustedRefusal::NotFound;
    }
    if (auto* c = std::get_if<TrustedAsk::Confirm>(&ask)) {
        if (auto r = admission.refuse_session_window(c->token, op)) return r;
        return queue();
    }
    if (auto* a = std::get_if<TrustedAsk::AttemptAllow>(&ask)) {
        bool bound = false;
        const bool owner_here = bound_owner(agent, a->telegram_user_id, bound) ||
                                admission.has_working_owner_key(a->telegram_user_id).value_or(false);
        if (auto r = admission.allow_attempt(a->telegram_user_id, a->key_id, owner_here, a->role, a->second_step)) {
            return r;
        }
        return queue();
    }
    if (auto* h = std::get_if<TrustedAsk::AttemptHide>(&ask)) {
        if (auto r = admission.refuse_session_window(h->token, op)) return r;
        const auto outcome = admission.drop_attempt(h->telegram_user_id, h->key_id);
        constexpr std::string_view kOutcomes[] = {"dropped", "not_found", "not_open"};
        HLOG_DEBUG(kTrusted, "trusted devices: «Скрыть» on an attempt (decided now; the notes' write follows)",
                   {"telegram_user_id", h->telegram_user_id}, {"kid", viewer_keys::short_kid(h->key_id.text)},
                   {"outcome", kOutcomes[static_cast<std::size_t>(outcome)]});
        switch (outcome) {
            case Admission::AttemptDrop::Dropped: admission.publish_view("attempt hidden"); return queue();
            case Admission::AttemptDrop::NotFound: return TrustedRefusal::NotFound;
            case Admission::AttemptDrop::NotOpen: return TrustedRefusal::Damaged;
        }
        return TrustedRefusal::Damaged;
    }
    if (auto* r = std::get_if<TrustedAsk::Repair>(&ask)) {
        if (auto* restore = std::get_if<RepairStep::Restore>(&r->step.v)) {
            if (auto refused = admission.refuse_session_window(restore->token, op)) return refused;
        }
        return queue();
    }
    if (auto* l = std::get_if<TrustedAsk::PartyLeave>(&ask)) {
        const auto left = admission.store_leave_party(l->party_id, "«Убрать ПК из пати» at the PC");
        if (!left) {
            HLOG_DEBUG(kTrusted, fmt::format("trusted devices: party leave refused ({})", left.error().display()),
                       {"party", l->party_id});
            return code_of(left.error());
        }
        if (!*left) return TrustedRefusal::NotFound;
        agent.pair_answers.party_left_by.insert_or_assign(l->party_id, PartyLeftBy::Pc);
        return queue();
    }
    return TrustedRefusal::Refused;
}

}  // namespace

void handle_trusted(Agent& agent, const Outbox& outbox, TrustedRequest request) {
    const std::string_view op = op_name(request.ask);
    Admission* admission = agent.admission;
    if (admission != nullptr) admission->sessions_changed(admission->count_unknown_sessions());
    if (admission == nullptr || !admission->keeps_trusted_list()) {
        HLOG_DEBUG(kTrusted, "trusted devices: refused, this agent keeps no list", {"ask", op});
        refuse(request, op, TrustedRefusal::Refused);
    } else {
        const auto queue = admission->trusted_queue();
        HLOG_DEBUG(kTrusted, "trusted devices: the window asks", {"ask", op}, {"queued", queue.queued},
                   {"in_flight", queue.in_flight});
        if (const std::uint64_t live = admission->unsigned_sessions(); live > 0) {
            HLOG_DEBUG(kTrusted,
                       "trusted devices: refused session (a session not signed by a confirmed owner key is live or "
                       "pending)",
                       {"ask", op}, {"live", live});
            refuse(request, op, TrustedRefusal::Session);
        } else if (auto refused = serve(agent, *admission, request, op)) {
            refuse(request, op, *refused);
        }
    }
    sweep_device_keys(agent, outbox);
}

}  // namespace halvern::core::agent
