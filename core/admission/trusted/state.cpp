/*
 * Keeps the queue of list changes in order, answers whoever waits on them, and decides when the
 * binding list's rule runs and whether a window is still fresh enough to act. New work goes
 * through enqueue_op and is then started by run_trusted_op; parked removals come back by the same
 * path, from the tick. Session events move `epoch` and `live`, and refuse_session_window compares
 * a request's token with both. Code that needs the list first tests both `store` and `loaded()`,
 * because either can be null.
 */
#include "core/admission/trusted/state.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "core/admission/viewer_keys/store/binding_rule.hpp"

namespace halvern::core::trusted {

namespace {

bool holds_key(const std::vector<vk::KeyId>& keys, const vk::KeyId& key) {
    return std::any_of(keys.begin(), keys.end(), [&](const vk::KeyId& k) { return k == key; });
}

// Past the leading removals and party statements.
std::deque<QueuedOp>::iterator after_priority(std::deque<QueuedOp>& queue) {
    return std::find_if(queue.begin(), queue.end(), [](const QueuedOp& q) { return !is_priority(q.op); });
}

std::string_view answer_text(const TrustedAnswer& a) {
    return a ? std::string_view("ok") : agent_text::trusted_refusal_code(a.error());
}

}  // namespace

std::string op_name(const TrustedOp& op) {
    struct {
        std::string operator()(const op::SetMode& o) const { return o.on ? "mode_on" : "mode_off"; }
        std::string operator()(const op::Confirm&) const { return "confirm"; }
        std::string operator()(const op::AttemptAllow&) const { return "attempt_allow"; }
        std::string operator()(const op::WriteMemory& o) const { return o.name; }
        std::string operator()(const op::RemoveTree&) const { return "remove_tree"; }
        std::string operator()(const op::RemovePerson&) const { return "remove_person"; }
        std::string operator()(const op::RemoveKey&) const { return "remove_key"; }
        std::string operator()(const op::RemoveGuest& o) const {
            return o.by_server ? "server_removes_guest" : "untrust_guest";
        }
        std::string operator()(const op::Restore&) const { return "restore"; }
        std::string operator()(const op::Reset&) const { return "reset"; }
        std::string operator()(const op::Reopen&) const { return "reopen"; }
        std::string operator()(const op::Party& o) const {
            // Without a party id this is the PC's own leave, whatever `leave` says, so the id is
            // tested first.
            if (!o.party_id) return "party_leave_at_pc";
            return o.leave ? "leave" : "join";
        }
        std::string operator()(const op::Admission& o) const { return o.name; }
    } visit;
    return std::visit(visit, op);
}

// Both insertions rely on this one test for the queue's order. A kind added here overtakes waiting
// writes, confirms and admissions, but not a priority operation already queued.
bool is_priority(const TrustedOp& op) {
    return std::holds_alternative<op::RemoveTree>(op) || std::holds_alternative<op::RemovePerson>(op) ||
           std::holds_alternative<op::RemoveKey>(op) || std::holds_alternative<op::RemoveGuest>(op) ||
           std::holds_alternative<op::Party>(op);
}

bool is_repair(const TrustedOp& op) {
    return std::holds_alternative<op::Restore>(op) || std::holds_alternative<op::Reset>(op) ||
           std::holds_alternative<op::Reopen>(op);
}

// With removals R and writes W, adding R2 to [R1, W1] gives [R1, R2, W1], while adding W2 gives
// [R1, W1, W2]. Priority operations thus keep their arrival order among themselves.
void enqueue_op(TrustedState& s, QueuedOp op) {
    if (is_priority(op.op)) {
        s.queue.insert(after_priority(s.queue), std::move(op));
    } else {
        s.queue.push_back(std::move(op));
    }
}

void requeue_front(TrustedState& s, QueuedOp op) {
    if (is_priority(op.op)) {
        s.queue.push_front(std::move(op));
    } else {
        // A retried write still stays behind waiting removals: W0 put back into [R1, W1] gives
        // [R1, W0, W1].
        s.queue.insert(after_priority(s.queue), std::move(op));
    }
}

void answer_op(QueuedOp& op, TrustedAnswer answer) {
    const std::string name = op_name(op.op);
    if (!op.waiter) {
        HLOG_DEBUG(kTrustedTarget, "trusted devices: done (nobody waits for the answer)", {"op", name},
                   {"outcome", answer_text(answer)});
        return;
    }
    // The sender is moved out and the optional cleared before sending, so a second call for the
    // same operation takes the branch above and cannot answer twice.
    auto waiter = std::move(*op.waiter);
    op.waiter.reset();
    const bool sent = waiter.send(answer).has_value();
    if (sent) {
        HLOG_DEBUG(kTrustedTarget, "trusted devices: answered", {"op", name}, {"outcome", answer_text(answer)},
                   {"removed", answer.value_or(0)});
    } else {
        HLOG_DEBUG(kTrustedTarget, "trusted devices: the window stopped waiting for the answer", {"op", name},
                   {"outcome", answer_text(answer)});
    }
}

void publish_view(TrustedState& s, std::string_view reason, std::string_view session) {
    if (s.publish) s.publish(reason, session);
}

// The cursor treats the queue and the parked list as one sequence: with 3 queued and 2 parked,
// cursor 3 is parked[0]. Start it at 0 and leave both lists unchanged between calls, since an
// insertion or removal shifts what the cursor points at and can invalidate the returned pointer.
QueuedOp* next_queued_guest_removal(TrustedState& s, std::size_t& cursor, std::int64_t user) {
    const std::size_t total = s.queue.size() + s.parked.size();
    while (cursor < total) {
        QueuedOp& q = cursor < s.queue.size() ? s.queue[cursor] : s.parked[cursor - s.queue.size()];
        // Advanced before the test, so a call after a match resumes behind it instead of returning
        // the same entry again.
        ++cursor;
        if (const auto* g = std::get_if<op::RemoveGuest>(&q.op); g != nullptr && g->telegram_user_id == user) {
            return &q;
        }
    }
    return nullptr;
}

void sessions_changed(TrustedState& s, std::uint64_t counting, std::string_view session) {
    // An unchanged count must not move the token, or a plain recount would invalidate an open
    // window. It also means that a recount to 1 after session_began raised `live` from 0 to 1
    // changes nothing.
    if (counting == s.live) return;
    const std::uint64_t was = s.live;
    s.live = counting;
    ++s.epoch;
    HLOG_DEBUG(kTrustedTarget, "trusted devices: the sessions counting against the window changed; the window token moves on",
               {"was", was}, {"live", s.live}, {"clean", s.live == 0}, {"epoch", s.epoch},
               {"session", session.empty() ? std::string_view("-") : session});
    publish_view(s, "sessions changed", session);
}

// Moves the token at once, without waiting for a recount. The increment of `live` stops at the
// maximum, because wrapping to 0 would read as no session at all.
void session_began(TrustedState& s, std::string_view what, std::string_view session) {
    ++s.epoch;
    if (s.live != UINT64_MAX) ++s.live;
    HLOG_DEBUG(kTrustedTarget,
               "trusted devices: a session not signed by a confirmed owner began; the window token moves on (confirm "
               "and mode-on refused for a window opened before it)",
               {"what", what}, {"session", session}, {"epoch", s.epoch});
    publish_view(s, "a session began", session);
}

std::optional<TrustedRefusal> refuse_session_window(const TrustedState& s, std::optional<std::uint64_t> token,
                                                    std::string_view op) {
    // Both tests are needed. A window opened at epoch 5 sees a session begin (epoch 6, live 1) and
    // end (epoch 7, live 0); `live` alone would let it through, but token 5 no longer matches. An
    // empty token never equals the epoch, so it is refused too.
    if (s.live == 0 && token == s.epoch) return std::nullopt;
    HLOG_DEBUG(kTrustedTarget,
               "trusted devices: refused session (a session went on since the window opened, or one is live or pending "
               "now)",
               {"op", op}, {"live", s.live}, {"token", token ? std::to_string(*token) : std::string("-")},
               {"epoch", s.epoch});
    return TrustedRefusal::Session;
}

// A list that is not loaded, or a failed key lookup, gives false even for a bound owner: the
// binding counts only while the list can be read.
bool owner_on_pc(const TrustedState& s, std::int64_t user) {
    if (s.store == nullptr || s.store->loaded() == nullptr) return false;
    auto keys = vk::person_keys(*s.store, user);
    if (!keys) return false;
    return s.bound_owners.contains(user) || !keys->owner_working.empty();
}

// Runs the rule over the loaded list and the current bindings, then makes sure that one memory
// write is queued if the rule changed something to be saved.
void run_binding_rule(TrustedState& s, std::string_view why, std::int64_t now_unix_ms) {
    const bool has_list = s.store != nullptr && s.store->loaded() != nullptr;
    if (!has_list || !s.current_list) {
        HLOG_DEBUG(kTrustedTarget,
                   "trusted devices: the binding list's rule not run (no list here, or no current binding list: no "
                   "agent_ready on this connection yet, or the link is down)",
                   {"why", why}, {"store", has_list}, {"current_list", s.current_list.has_value()});
        return;
    }
    std::map<std::uint64_t, vk::Role> bindings;
    for (const auto& [user, guest] : *s.current_list) {
        bindings[static_cast<std::uint64_t>(user)] = guest ? vk::Role::Guest : vk::Role::Owner;
    }
    auto out = vk::store_binding_rule(*s.store, bindings, now_unix_ms);
    if (!out) {
        HLOG_DEBUG(kTrustedTarget,
                   fmt::format("trusted devices: the binding list's rule not run now ({}); it runs once the list reads "
                               "again",
                               out.error().code_name()),
                   {"why", why}, {"reason", out.error().code_name()});
        return;
    }
    if (out->due_at != s.due_at) {
        HLOG_DEBUG(kTrustedTarget, "trusted devices: the rule runs again on the tick when a skipped person's grace ends",
                   {"why", why}, {"due_at", out->due_at ? std::to_string(*out->due_at) : std::string("-")});
        s.due_at = out->due_at;
    }
    // These results are recorded before the early return below, so they are kept even when no
    // write is needed. `taken` accumulates over runs, and `keys_denied` is only ever set here, not
    // cleared.
    s.taken.insert(out->taken.begin(), out->taken.end());
    if (!out->denied.empty()) s.keys_denied = true;
    if (out->denied.empty() && !out->rotated && !out->list_noted) {
        HLOG_TRACE(kTrustedTarget, "trusted devices: the binding list's rule: nothing to change", {"why", why});
        return;
    }
    HLOG_DEBUG(kTrustedTarget, "trusted devices: the binding list's rule changed memory; one write of it queued",
               {"why", why}, {"taken", out->taken.size()}, {"denied", out->denied.size()}, {"rotated", out->rotated},
               {"list_noted", out->list_noted});
    // Any queued memory write will do, not just one named "rule". A write already in flight is
    // held in `in_flight`, not in the queue, so it does not match and a new one is queued behind
    // it.
    auto queued = std::find_if(s.queue.begin(), s.queue.end(),
                               [](const QueuedOp& q) { return std::holds_alternative<op::WriteMemory>(q.op); });
    const bool already = queued != s.queue.end();
    HLOG_DEBUG(kTrustedTarget,
               already ? "trusted devices: memory is not in the file; a write of it is queued already"
                       : "trusted devices: memory is not in the file; a write of it queued",
               {"why", why}, {"what", "rule"}, {"already_queued", already}, {"denied", out->denied.size()});
    if (already) {
        // The denied keys join the waiting write, skipping those it already carries, so that one
        // operation names each of them once.
        for (const vk::KeyId& k : out->denied) {
            if (!holds_key(queued->keys, k)) queued->keys.push_back(k);
        }
    } else {
        enqueue_op(s, QueuedOp{std::nullopt, out->denied, op::WriteMemory{"rule"}, 0});
        run_trusted_op(s);
    }
    publish_view(s, "the rule");
}

// Drops only the list; `bound_owners` stays, so owner_on_pc goes on using the owners known so far.
void forget_binding_list(TrustedState& s) {
    if (!s.current_list) return;
    s.current_list.reset();
    HLOG_DEBUG(kTrustedTarget, "trusted devices: this connection's binding list forgotten (the rule waits for the next agent_ready)",
               {"why", "the signaling link went down"});
}

void trusted_tick(TrustedState& s, std::uint64_t now_ms, std::int64_t now_unix_ms) {
    const bool has_list = s.store != nullptr && s.store->loaded() != nullptr;
    if (s.age_out_at && has_list && now_unix_ms > *s.age_out_at) {
        HLOG_DEBUG(kTrustedTarget,
                   "trusted devices: an attempt shown in the view is older than 30 days now; the view is published "
                   "again without it",
                   {"age_out_at", *s.age_out_at}, {"now_ms", now_unix_ms});
        publish_view(s, "an attempt aged out");
    }
    if (s.due_at && has_list && now_unix_ms >= *s.due_at) {
        HLOG_DEBUG(kTrustedTarget, "trusted devices: a skipped person's grace ended: the rule runs again",
                   {"due_at", *s.due_at}, {"now", now_unix_ms});
        // Cleared before the run, because the rule sets the next due time itself; clearing it
        // afterwards would lose that new time.
        s.due_at.reset();
        run_binding_rule(s, "the grace ended (tick)", now_unix_ms);
    }
    if (s.parked.empty()) return;
    // The first comparison guards the unsigned subtraction: a clock behind `parked_since` would
    // otherwise wrap to a huge age and retry at once. With `parked_since` at 100000, a tick at
    // 159999 waits and one at 160000 retries. With no time set, the retry is immediate.
    if (s.parked_since && (now_ms < *s.parked_since || now_ms - *s.parked_since < kParkedRetryMs)) return;
    HLOG_DEBUG(kTrustedTarget, "trusted devices: parked removals tried again on the timer", {"parked", s.parked.size()});
    requeue_parked_removals(s, now_ms);
    run_trusted_op(s);
}

void requeue_parked_removals(TrustedState& s, std::uint64_t now_ms) {
    if (s.parked.empty()) return;
    HLOG_DEBUG(kTrustedTarget,
               "trusted devices: parked removals queued again (each writes memory as it is now; nothing is decided "
               "again)",
               {"parked", s.parked.size()});
    s.parked_since = now_ms;
    // The parked list is emptied before anything is queued, so no removal is in both lists. Each
    // then joins behind the priority operations already waiting, in its parked order.
    std::vector<QueuedOp> parked = std::move(s.parked);
    s.parked.clear();
    for (QueuedOp& q : parked) enqueue_op(s, std::move(q));
}

const char* admission_change_name(const vk::AdmissionChange& change) {
    // Indexed by the variant's alternative, so the names must stay in the order in which
    // vk::AdmissionChange lists its types.
    static constexpr const char* kNames[] = {"admit_add", "admit_recover", "admit_touch", "admit_snapshot",
                                             "admit_notes"};
    return kNames[change.index()];
}

void queue_admission_change(TrustedState& s, std::uint64_t ticket, vk::AdmissionChange change) {
    const char* name = admission_change_name(change);
    HLOG_DEBUG(kTrustedTarget, "trusted devices: the admission's change queued", {"ticket", ticket}, {"op", name},
               {"queued", s.queue.size()});
    if (s.store == nullptr || s.store->loaded() == nullptr) {
        // Without a loaded list the change ends here as Damaged: the ticket gets its result
        // through `ended_admissions` and never enters `admissions` or the queue.
        s.ended_admissions.push_back(admission_result(ticket, vk::StoreRefusal::of(vk::StoreRefusal::Code::Damaged), false));
        return;
    }
    // The queued operation carries only the name and ticket, so the change must be stored before
    // run_trusted_op, which may start it straight away. A ticket already present has its change
    // replaced.
    s.admissions.insert_or_assign(ticket, std::move(change));
    enqueue_op(s, QueuedOp{std::nullopt, {}, op::Admission{name, ticket}, 0});
    run_trusted_op(s);
}

}  // namespace halvern::core::trusted
