// The trusted-devices queue's runner: while no file job is in flight, the
// operation at the head is checked again against the state of now (the
// window may have moved since the request was queued), staged in the store,
// and answered at once or handed to its file job.

#include "core/admission/trusted/runner.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/overload.hpp"
#include "base/time.hpp"
#include "core/admission/trusted/records.hpp"
#include "core/admission/viewer_keys/key/signed.hpp"
#include "core/admission/viewer_keys/store/admission_changes.hpp"

namespace halvern::core::trusted {

namespace {

std::uint32_t attempt_no(const QueuedOp& q) { return q.attempt + 1; }

std::uint32_t capped(std::size_t n) {
    return n > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(n);
}

}  // namespace

std::uint32_t op_removed_count(const QueuedOp& q) {
    if (std::holds_alternative<op::RemoveKey>(q.op)) return 1;
    if (std::holds_alternative<op::RemoveTree>(q.op) || std::holds_alternative<op::RemovePerson>(q.op) ||
        std::holds_alternative<op::RemoveGuest>(q.op) || std::holds_alternative<op::Party>(q.op)) {
        return capped(q.keys.size());
    }
    return 0;
}

namespace {

void refuse(QueuedOp& q, TrustedRefusal code) { answer_op(q, std::unexpected(code)); }

bool is_owner_now(const TrustedState& s, std::int64_t user, bool& by_bindings) {
    by_bindings = s.bound_owners.contains(user);
    if (by_bindings) return true;
    if (s.store == nullptr) return false;
    auto keys = vk::person_keys(*s.store, user);
    return keys && !keys->owner_working.empty();
}

std::optional<vk::StoreRefusal> grant_role_check(const TrustedState& s, std::int64_t user) {
    if (s.store == nullptr || s.store->loaded() == nullptr) return std::nullopt;
    bool by_bindings = false;
    if (!is_owner_now(s, user, by_bindings)) return std::nullopt;
    HLOG_DEBUG(kTrustedTarget, "trusted devices: a grant's write: its person is an owner on this PC now; refused grant_role",
               {"telegram_user_id", user}, {"by_bindings", by_bindings});
    return vk::StoreRefusal::of(vk::StoreRefusal::Code::GrantRole);
}

// A key held for the server's binding is a guest's: written for a person who
// became an owner here meanwhile, it would land an owner's device as a guest's.
std::optional<vk::StoreRefusal> pc_allow_role_check(const TrustedState& s, std::int64_t user) {
    if (s.store == nullptr || s.store->loaded() == nullptr) return std::nullopt;
    bool by_bindings = false;
    if (!is_owner_now(s, user, by_bindings)) return std::nullopt;
    HLOG_DEBUG(kTrustedTarget,
               "trusted devices: a pc_allow key's write: its person is an owner on this PC now; not written "
               "(role_changed)",
               {"telegram_user_id", user}, {"by_bindings", by_bindings});
    return vk::StoreRefusal::of(vk::StoreRefusal::Code::RoleChanged);
}

// The role checks of an admission's add at its turn; the refusal, if any.
std::optional<vk::StoreRefusal> add_role_check(const TrustedState& s, const vk::admission_change::Add& add) {
    using Code = vk::StoreRefusal::Code;
    return std::visit(
        base::Overload{
            [&](const vk::add_ground::Pair& p) -> std::optional<vk::StoreRefusal> {
                if (p.pc_allow) return pc_allow_role_check(s, p.person.telegram_user_id);
                const std::vector<std::int64_t> owners(s.bound_owners.begin(), s.bound_owners.end());
                const auto derived = vk::derived_role(s.store, owners, p.person.telegram_user_id);
                if (!derived || *derived == p.role) return std::nullopt;
                HLOG_DEBUG(kTrustedTarget,
                           "trusted devices: a pairing's write: the role derived now is not the one its press named; "
                           "cancelled whole (role_changed)",
                           {"telegram_user_id", p.person.telegram_user_id}, {"pressed", vk::role_name(p.role)},
                           {"derived", vk::role_name(*derived)});
                return vk::StoreRefusal::of(Code::RoleChanged);
            },
            [&](const vk::add_ground::Grant& g) { return grant_role_check(s, g.person.telegram_user_id); },
            [&](const vk::add_ground::Party& g) { return grant_role_check(s, g.person.telegram_user_id); },
            [](const auto&) -> std::optional<vk::StoreRefusal> { return std::nullopt; },
        },
        add.ground);
}

}  // namespace

std::uint64_t agent_now_ms(const TrustedState& s) {
    if (s.agent_now) return s.agent_now();
    return base::whole_ms(base::system_clock().now().time_since_epoch());
}

std::int64_t unix_now_ms(const TrustedState& s) {
    // The seam's reading is held to the same floor as base's.
    if (s.unix_now) return static_cast<std::int64_t>(base::non_negative_ms(s.unix_now()));
    return static_cast<std::int64_t>(base::unix_ms_now());
}

void end_admission_change(TrustedState& s, AdmissionResult result) {
    s.admissions.erase(result.ticket);
    HLOG_DEBUG(kTrustedTarget, "trusted devices: the admission's change ended", {"ticket", result.ticket},
               {"outcome", result.refusal ? std::string(result.refusal->code_name()) : std::string("installed")});
    s.ended_admissions.push_back(std::move(result));
}

void queue_party_ack(TrustedState& s, const QueuedOp& q) {
    const auto* p = std::get_if<op::Party>(&q.op);
    if (p == nullptr || !p->party_id) return;
    PartyAck ack{*p->party_id, p->leave ? PartyOp::Leave : PartyOp::Join, p->result};
    HLOG_DEBUG(kTrustedTarget, "trusted devices: a party's write landed; its answer is due", {"party", ack.party_id},
               {"op", p->leave ? "leave" : "join"});
    s.party_acks_due.push_back(std::move(ack));
}

std::vector<LeavingKey> describe_change(const std::vector<vk::KeyId>& keys, const vk::ViewerKeyStore& store) {
    std::vector<LeavingKey> out;
    const vk::KeyList* list = store.loaded();
    if (list == nullptr) return out;
    for (const vk::KeyId& id : keys) {
        auto it = std::find_if(list->keys.begin(), list->keys.end(),
                               [&](const vk::ListedKey& k) { return k.key.key_id == id; });
        if (it != list->keys.end()) out.push_back(LeavingKey{trusted_device(*it), it->person});
    }
    return out;
}

namespace {

bool retryable(vk::StoreRefusal::Code c) {
    using Code = vk::StoreRefusal::Code;
    return c == Code::ChangedOnDisk || c == Code::StaleBase || c == Code::Busy || c == Code::NeedsReopen ||
           c == Code::Write;
}

// Whether a waiting removal other than `q` takes the key.
bool another_removal_takes(const TrustedState& s, const vk::KeyId& key) {
    auto takes = [&](const QueuedOp& w) {
        if (std::find(w.keys.begin(), w.keys.end(), key) != w.keys.end()) return true;
        if (const auto* r = std::get_if<op::RemoveKey>(&w.op); r && r->key == key) return true;
        if (const auto* r = std::get_if<op::RemoveTree>(&w.op); r && r->key == key) return true;
        return false;
    };
    return std::any_of(s.queue.begin(), s.queue.end(), takes) || std::any_of(s.parked.begin(), s.parked.end(), takes);
}

}  // namespace

void handle_refusal(TrustedState& s, QueuedOp q, const vk::StoreRefusal& refusal) {
    using Code = vk::StoreRefusal::Code;
    const std::string name = op_name(q.op);
    const auto reason = refusal.code_name();
    // A stale base reopens the store first.
    if (refusal.code == Code::StaleBase || refusal.code == Code::NeedsReopen) s.reopen_first = true;
    const auto* admission = std::get_if<op::Admission>(&q.op);
    // No list loaded: only a repair may go on.
    if (!is_repair(q.op) && s.store != nullptr && s.store->loaded() == nullptr) {
        HLOG_DEBUG(kTrustedTarget,
                   fmt::format("trusted devices: the list is damaged now ({}); answered damaged and dropped",
                               refusal.display()),
                   {"op", name}, {"reason", reason}, {"attempt", attempt_no(q)});
        if (admission != nullptr) {
            end_admission_change(s, admission_result(admission->ticket, vk::StoreRefusal::of(Code::Damaged)));
        } else {
            refuse(q, TrustedRefusal::Damaged);
        }
        return;
    }
    // Tried again while it may succeed.
    const bool can_retry = retryable(refusal.code);
    if (can_retry && attempt_no(q) < kMaxTries) {
        ++q.attempt;
        HLOG_DEBUG(kTrustedTarget, "trusted devices: retryable refusal; tried again", {"op", name}, {"reason", reason},
                   {"attempt", q.attempt}, {"max", kMaxTries}, {"reopen_first", s.reopen_first});
        requeue_front(s, std::move(q));
        return;
    }
    const TrustedRefusal code = can_retry ? TrustedRefusal::WriteFailed : store_refusal_code(refusal);
    // An admission's change ends with the refusal.
    if (admission != nullptr) {
        end_admission_change(s, admission_result(admission->ticket, refusal));
        return;
    }
    // A removal is kept to be tried again.
    const bool removal = is_priority(q.op);
    if (removal && can_retry) {
        HLOG_WARN(kTrustedTarget,
                  "trusted devices: a removal could not be saved; its keys stay denied and its write of memory is "
                  "tried again after the next saved change, and every minute",
                  {"op", name}, {"reason", reason}, {"attempts", attempt_no(q)}, {"kids", vk::kids_text(q.keys)});
        refuse(q, TrustedRefusal::WriteFailed);
        q.attempt = 0;
        if (s.parked.empty()) s.parked_since = agent_now_ms(s);
        s.parked.push_back(std::move(q));
        return;
    }
    HLOG_DEBUG(kTrustedTarget, fmt::format("trusted devices: refused ({}); the change is dropped", refusal.display()),
               {"op", name}, {"reason", reason}, {"code", agent_text::trusted_refusal_code(code)});
    // A refused removal lifts its denials.
    if (removal) {
        std::vector<vk::KeyId> undeny;
        std::size_t kept = 0;
        for (const vk::KeyId& k : q.keys) {
            if (another_removal_takes(s, k)) {
                ++kept;
            } else {
                undeny.push_back(k);
            }
        }
        if (kept > 0) {
            HLOG_DEBUG(kTrustedTarget, "trusted devices: undeny skips keys another waiting removal takes",
                       {"kept", kept});
        }
        if (s.store != nullptr) vk::withdraw_pending_removal(*s.store, undeny);
    }
    refuse(q, code);
}

namespace {

// A staged add's refusal to the refusal handling (false) or its change to
// its file job (true); none when there is nothing to write.
std::optional<bool> hand_on_staged_add(TrustedState& s, QueuedOp& q, vk::StagedAdd& staged) {
    if (const auto* refused = staged.result.refusal()) {
        handle_refusal(s, std::move(q), *refused);
        return false;
    }
    auto* change = staged.result.change();
    if (change == nullptr) return std::nullopt;
    ChangeContext context = vk::NoContext{};
    if (staged.context) context = *staged.context;
    if (staged.recover_context) context = *staged.recover_context;
    dispatch_change(s, std::move(q), std::move(*change), std::move(context));
    return true;
}

// The allow of an attempt at its turn; true when a job was dispatched.
bool run_allow(TrustedState& s, QueuedOp& q) {
    const auto& a = std::get<op::AttemptAllow>(q.op);
    if (s.store == nullptr) {
        refuse(q, TrustedRefusal::Refused);
        return false;
    }
    const std::string kid = vk::short_kid(a.key.text);
    bool by_bindings = false;
    const bool owner_here = is_owner_now(s, a.telegram_user_id, by_bindings);
    const bool tainted = s.live != 0 || a.token != s.epoch;
    const std::int64_t now = unix_now_ms(s);
    if (auto r = allow_attempt(*s.store, a.telegram_user_id, a.key, a.second_step, owner_here, a.role, now)) {
        refuse(q, *r);
        return false;
    }
    HLOG_DEBUG(kTrustedTarget,
               fmt::format("trusted devices: allow at its stage: {}",
                           tainted ? "a session since the dialog opened: nothing written (the attempt stays)"
                                   : "a clean window: the key joins confirmed"),
               {"telegram_user_id", a.telegram_user_id}, {"kid", kid}, {"tainted", tainted}, {"live", s.live},
               {"token", a.token}, {"epoch", s.epoch});
    if (tainted) {
        refuse(q, TrustedRefusal::Tainted);
        return false;
    }
    const vk::Attempt* found = find_attempt(*s.store, a.telegram_user_id, a.key, now);
    if (found == nullptr) {
        refuse(q, TrustedRefusal::NotFound);
        return false;
    }
    const vk::Attempt attempt = *found;
    HLOG_DEBUG(kTrustedTarget,
               fmt::format("trusted devices: allow: the key gets the {} role", owner_here ? "owner's" : "guest's"),
               {"telegram_user_id", a.telegram_user_id}, {"owner_here", owner_here});
    if (auto keys = vk::person_keys(*s.store, a.telegram_user_id);
        keys && !keys->owner_all.empty() && keys->owner_working.empty()) {
        HLOG_DEBUG(kTrustedTarget, "trusted devices: allow: owner-role keys that do not work give no role",
                   {"telegram_user_id", a.telegram_user_id}, {"kid", kid}, {"owner_records", keys->owner_all.size()});
    }
    vk::Person person{a.telegram_user_id, std::nullopt, std::nullopt};
    if (const vk::KeyList* list = s.store->loaded()) {
        const vk::ListedKey* latest = nullptr;
        for (const vk::ListedKey& k : list->keys) {
            if (k.person.telegram_user_id == a.telegram_user_id && (latest == nullptr || k.added_at >= latest->added_at)) {
                latest = &k;
            }
        }
        if (latest != nullptr) person = latest->person;
    }
    const vk::NewKey key{attempt.key, attempt.kind, attempt.platform, attempt.rpk};
    const vk::AddGround ground =
        vk::add_ground::Pair{std::move(person), owner_here ? vk::Role::Owner : vk::Role::Guest, false};
    vk::StagedAdd staged = vk::stage_add(*s.store, key, ground, now);
    if (auto handed = hand_on_staged_add(s, q, staged)) return *handed;
    HLOG_DEBUG(kTrustedTarget, "trusted devices: nothing to write (so already)", {"op", op_name(q.op)},
               {"attempt", attempt_no(q)});
    answer_op(q, 0u);
    return false;
}

// An admission's change at its turn; true when a job was dispatched.
bool run_admission(TrustedState& s, QueuedOp& q) {
    const auto& a = std::get<op::Admission>(q.op);
    auto it = s.admissions.find(a.ticket);
    if (it == s.admissions.end()) {
        HLOG_WARN(kTrustedTarget, "trusted devices: an admission's change without payload", {"ticket", a.ticket});
        return false;
    }
    if (const auto* add = std::get_if<vk::admission_change::Add>(&it->second)) {
        if (auto refused = add_role_check(s, *add)) {
            handle_refusal(s, std::move(q), *refused);
            return false;
        }
    }
    if (s.store == nullptr) {
        end_admission_change(s, admission_result(a.ticket, vk::StoreRefusal::of(vk::StoreRefusal::Code::Damaged)));
        return false;
    }
    vk::StagedAdd staged = vk::stage_admission_change(*s.store, it->second, unix_now_ms(s));
    if (auto handed = hand_on_staged_add(s, q, staged)) return *handed;
    end_admission_change(s, admission_result(a.ticket, std::nullopt));
    return false;
}

// The guards of an operation's turn; false when it was answered.
bool guards_pass(TrustedState& s, QueuedOp& q) {
    const std::string name = op_name(q.op);
    if (const auto* m = std::get_if<op::SetMode>(&q.op); m && m->on) {
        auto r = refuse_session_window(s, m->token, name);
        if (!r) r = check_owner_device(s.store, "mode_on");
        if (r) {
            refuse(q, *r);
            return false;
        }
    } else if (const auto* c = std::get_if<op::Confirm>(&q.op)) {
        if (auto r = refuse_session_window(s, c->token, name)) {
            refuse(q, *r);
            return false;
        }
    } else if (const auto* r = std::get_if<op::Restore>(&q.op)) {
        if (auto refused = refuse_session_window(s, r->token, name)) {
            refuse(q, *refused);
            return false;
        }
    }
    return true;
}

// Stages an ordinary operation; true when a job was dispatched.
bool run_staged(TrustedState& s, QueuedOp& q) {
    vk::ViewerKeyStore& store = *s.store;
    const std::int64_t now = unix_now_ms(s);
    auto finish = [&](vk::StageResult result, ChangeContext context) {
        if (const auto* refused = result.refusal()) {
            handle_refusal(s, std::move(q), *refused);
            return false;
        }
        if (auto* change = result.change()) {
            dispatch_change(s, std::move(q), std::move(*change), std::move(context));
            return true;
        }
        HLOG_DEBUG(kTrustedTarget, "trusted devices: nothing to write (so already)", {"op", op_name(q.op)},
                   {"attempt", attempt_no(q)});
        queue_party_ack(s, q);
        answer_op(q, op_removed_count(q));
        return false;
    };
    if (const auto* m = std::get_if<op::SetMode>(&q.op)) return finish(vk::stage_switch(store, m->on), vk::NoContext{});
    if (const auto* c = std::get_if<op::Confirm>(&q.op)) return finish(vk::stage_confirm(store, c->key), vk::NoContext{});
    if (const auto* r = std::get_if<op::RemoveKey>(&q.op)) {
        if (!vk::lookup_key_state(store, r->key)) {
            HLOG_DEBUG(kTrustedTarget,
                       "trusted devices: one key's removal is decided no more (landed, or withdrawn): nothing to write",
                       {"kid", vk::short_kid(r->key.text)}, {"by", r->by == vk::RemovalBy::Pc ? "Pc" : "Server"});
            return finish(vk::StageResult{vk::StageResult::Nothing{}}, vk::NoContext{});
        }
        return finish(vk::stage_remove(store, r->key, r->by, now), vk::NoContext{});
    }
    if (std::holds_alternative<op::Restore>(q.op)) {
        auto staged = vk::stage_restore(store, now);
        if (!staged) return finish(vk::StageResult{staged.error()}, vk::NoContext{});
        return finish(vk::StageResult{std::move(*staged)}, vk::NoContext{});
    }
    if (std::holds_alternative<op::Reset>(q.op)) {
        auto staged = vk::stage_reset(store, now);
        if (!staged) return finish(vk::StageResult{staged.error()}, vk::NoContext{});
        return finish(vk::StageResult{std::move(staged->change)}, std::move(staged->removed));
    }
    return finish(vk::stage_notes_write(store), vk::NoContext{});
}

void run_queue(TrustedState& s) {
    for (;;) {
        if (s.in_flight) return;
        if (s.reopen_first) {
            s.reopen_first = false;
            start_reopen_job(s, std::nullopt);
            return;
        }
        if (s.queue.empty()) return;
        QueuedOp q = std::move(s.queue.front());
        s.queue.pop_front();
        if (!guards_pass(s, q)) continue;
        if (std::holds_alternative<op::Reopen>(q.op)) {
            start_reopen_job(s, std::move(q));
            return;
        }
        if (std::holds_alternative<op::AttemptAllow>(q.op)) {
            if (run_allow(s, q)) return;
            continue;
        }
        if (std::holds_alternative<op::Admission>(q.op)) {
            if (run_admission(s, q)) return;
            continue;
        }
        if (s.store == nullptr) {
            refuse(q, TrustedRefusal::Refused);
            continue;
        }
        if ((std::holds_alternative<op::Restore>(q.op) || std::holds_alternative<op::Reset>(q.op)) &&
            s.store->loaded() != nullptr) {
            HLOG_DEBUG(kTrustedTarget, "trusted devices: refused, the list is not damaged (a repair only mends a damaged one)",
                       {"op", op_name(q.op)});
            refuse(q, TrustedRefusal::Refused);
            continue;
        }
        if (run_staged(s, q)) return;
    }
}

}  // namespace

void run_trusted_op(TrustedState& s) {
    if (s.run) {
        s.run();
        return;
    }
    run_queue(s);
}

}  // namespace halvern::core::trusted
