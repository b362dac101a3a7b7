// The seat's side of each connection's binding list and of the window's
// trusted-devices dialog: the checks the orchestrator makes before it queues
// a request, the removals decided in memory at once, and the hand-over of
// the request to the trusted-devices queue with its reply as the waiter.

#include <algorithm>

#include "app/src/start/wiring/admission_link/agent_admission.hpp"
#include "base/log/log.hpp"
#include "base/overload.hpp"
#include "core/admission/admission/bindings.hpp"
#include "core/admission/trusted/guards.hpp"
#include "core/admission/viewer_keys/key/signed.hpp"
#include "core/admission/viewer_keys/store/tree.hpp"

namespace halvern::core::admission {

namespace {

trusted::TrustedOp op_of(const agent::TrustedAsk& ask) {
    using A = agent::TrustedAsk;
    namespace op = trusted::op;
    return std::visit(
        base::Overload{
            [](const A::SetMode& m) -> trusted::TrustedOp { return op::SetMode{m.on, m.token}; },
            [](const A::Remove& r) -> trusted::TrustedOp { return op::RemoveTree{r.key_id}; },
            [](const A::RemovePerson& p) -> trusted::TrustedOp { return op::RemovePerson{p.telegram_user_id}; },
            [](const A::Confirm& c) -> trusted::TrustedOp { return op::Confirm{c.key_id, c.token}; },
            [](const A::AttemptAllow& a) -> trusted::TrustedOp {
                return op::AttemptAllow{a.key_id, a.telegram_user_id, a.token, a.second_step, role_of(a.role)};
            },
            [](const A::AttemptHide&) -> trusted::TrustedOp { return op::WriteMemory{"attempt_hide"}; },
            [](const A::Repair& r) -> trusted::TrustedOp {
                return std::visit(base::Overload{
                                      [](const agent::RepairStep::Reopen&) -> trusted::TrustedOp { return op::Reopen{}; },
                                      [](const agent::RepairStep::Restore& s) -> trusted::TrustedOp {
                                          return op::Restore{s.token};
                                      },
                                      [](const agent::RepairStep::Reset&) -> trusted::TrustedOp { return op::Reset{}; },
                                  },
                                  r.step.v);
            },
            // The window's leave names the party in memory only: its write
            // is a statement of no party.
            [](const A::PartyLeave&) -> trusted::TrustedOp { return op::Party{std::nullopt, true}; },
        },
        ask.v);
}

bool carries_denied_keys(const agent::TrustedAsk& ask) {
    return std::holds_alternative<agent::TrustedAsk::Remove>(ask.v) ||
           std::holds_alternative<agent::TrustedAsk::RemovePerson>(ask.v) ||
           std::holds_alternative<agent::TrustedAsk::PartyLeave>(ask.v);
}

}  // namespace

void AgentAdmission::bindings_changed(std::string_view why, const agent::TrustList& current) {
    if (why == "agent_ready") {
        // This connection's binding list begins with its agent_ready.
        std::map<std::int64_t, bool> list(current.begin(), current.end());
        trusted_.current_list = std::move(list);
    }
    admission::bindings_changed(admission_, trusted_, neighbours_, why);
}

void AgentAdmission::forget_binding_list() { trusted::forget_binding_list(trusted_); }

void AgentAdmission::queue_first_use_snapshot(std::vector<agent::SnapshotEntry> people) {
    vk::admission_change::Snapshot snapshot;
    snapshot.people.reserve(people.size());
    for (agent::SnapshotEntry& p : people) {
        snapshot.people.push_back(vk::SnapshotPerson{
            vk::Person{p.telegram_user_id, std::move(p.first_name), std::move(p.username)}, role_of(p.role)});
    }
    trusted::queue_admission_change(trusted_, admission_.take_ticket(), std::move(snapshot));
}

bool AgentAdmission::keeps_trusted_list() { return trusted_.store != nullptr; }

agent::Admission::TrustedQueue AgentAdmission::trusted_queue() {
    return TrustedQueue{trusted_.queue.size(), trusted_.in_flight.has_value()};
}

std::uint64_t AgentAdmission::unsigned_sessions() { return trusted_.live; }

std::optional<agent::TrustedRefusal> AgentAdmission::refuse_session_window(std::optional<std::uint64_t> token,
                                                                           std::string_view op) {
    return trusted::refuse_session_window(trusted_, token, op);
}

std::optional<agent::TrustedRefusal> AgentAdmission::check_owner_device(std::string_view op) {
    return trusted::check_owner_device(trusted_.store, op);
}

std::optional<vk::StoreRefusal> AgentAdmission::remove_key_at_pc(const text::KeyId& key) {
    denied_for_op_.clear();
    if (trusted_.store == nullptr) return vk::StoreRefusal::of(vk::StoreRefusal::Code::Damaged);
    auto denied = vk::remove_key_at_pc(*trusted_.store, key, unix_now_());
    if (!denied) return denied.error();
    denied_for_op_ = std::move(*denied);
    return std::nullopt;
}

std::expected<agent::Admission::PersonKeys, vk::StoreRefusal> AgentAdmission::person_keys(
    std::int64_t telegram_user_id) {
    if (trusted_.store == nullptr) return std::unexpected(vk::StoreRefusal::of(vk::StoreRefusal::Code::Damaged));
    auto keys = vk::person_keys(*trusted_.store, telegram_user_id);
    if (!keys) return std::unexpected(vk::StoreRefusal::of(vk::StoreRefusal::Code::Damaged));
    return PersonKeys{!keys->owner_working.empty(), !keys->owner_all.empty()};
}

bool AgentAdmission::stored_list_owner(std::int64_t telegram_user_id) {
    const vk::KeyList* list = trusted_.store != nullptr ? trusted_.store->loaded() : nullptr;
    if (list == nullptr || !list->notes.last_bindings) return false;
    return std::ranges::any_of(*list->notes.last_bindings, [&](const vk::KnownBinding& b) {
        return b.telegram_user_id == telegram_user_id && b.role == vk::Role::Owner;
    });
}

std::expected<bool, vk::StoreRefusal> AgentAdmission::remove_person_at_pc(std::int64_t telegram_user_id) {
    denied_for_op_.clear();
    if (trusted_.store == nullptr || trusted_.store->loaded() == nullptr) {
        return std::unexpected(vk::StoreRefusal::of(vk::StoreRefusal::Code::Damaged));
    }
    const vk::StoreNotes before = trusted_.store->loaded()->notes;
    denied_for_op_ = vk::remove_person_at_pc(*trusted_.store, telegram_user_id, unix_now_());
    // Their attempts alone going is a change too: the write carries it.
    const bool changed = !denied_for_op_.empty() || before != trusted_.store->loaded()->notes;
    return changed;
}

std::optional<agent::TrustedRefusal> AgentAdmission::allow_attempt(std::int64_t telegram_user_id,
                                                                   const text::KeyId& key, bool owner_here,
                                                                   agent::Role pressed, bool second_step) {
    if (trusted_.store == nullptr) return agent::TrustedRefusal::Refused;
    return trusted::allow_attempt(*trusted_.store, telegram_user_id, key, second_step, owner_here, role_of(pressed),
                                  unix_now_());
}

agent::Admission::AttemptDrop AgentAdmission::drop_attempt(std::int64_t telegram_user_id, const text::KeyId& key) {
    vk::KeyList* list = trusted_.store != nullptr ? trusted_.store->loaded() : nullptr;
    if (list == nullptr) return AttemptDrop::NotOpen;
    return vk::drop_attempt(true, list->notes.attempts, telegram_user_id, key) ? AttemptDrop::Dropped
                                                                              : AttemptDrop::NotFound;
}

void AgentAdmission::publish_view(std::string_view why) { trusted::publish_view(trusted_, why); }

std::expected<bool, vk::StoreRefusal> AgentAdmission::store_leave_party(std::string_view party_id,
                                                                        std::string_view why) {
    denied_for_op_.clear();
    if (trusted_.store == nullptr) return std::unexpected(vk::StoreRefusal::of(vk::StoreRefusal::Code::Damaged));
    auto left =
        vk::store_leave_party(*trusted_.store, std::string(party_id), vk::PartyLeaveBy::Pc, why, unix_now_());
    if (!left) return std::unexpected(left.error());
    if (!*left) return false;
    denied_for_op_ = std::move(**left);
    return true;
}

void AgentAdmission::enqueue_op(std::string_view op, agent::TrustedAsk ask,
                                base::rt::OneshotSender<agent::TrustedAnswer> reply) {
    trusted::QueuedOp queued{std::move(reply), {}, op_of(ask), 0};
    if (carries_denied_keys(ask)) queued.keys = std::exchange(denied_for_op_, {});
    HLOG_DEBUG(trusted::kTrustedTarget, "trusted devices: the window's request queued", {"ask", op},
               {"op", trusted::op_name(queued.op)}, {"kids", vk::kids_text(queued.keys)});
    trusted::enqueue_op(trusted_, std::move(queued));
    trusted::run_trusted_op(trusted_);
}

}  // namespace halvern::core::admission
