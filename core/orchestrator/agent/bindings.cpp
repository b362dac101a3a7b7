#include "core/orchestrator/agent/bindings.hpp"

#include <algorithm>
#include <chrono>
#include <fmt/core.h>
#include <unordered_set>

#include "base/log/log.hpp"
#include "core/orchestrator/agent/access_journal.hpp"
#include "core/orchestrator/agent/agent.hpp"
#include "core/orchestrator/agent/key_sweep.hpp"
#include "core/orchestrator/agent/log_targets.hpp"
#include "core/orchestrator/agent/sessions.hpp"
#include "core/orchestrator/owner_request/owner_request.hpp"
#include "core/state/agent_text/checks.hpp"
#include "core/state/records/journal/sessions.hpp"

namespace halvern::core::agent {

namespace {

std::string_view role_text(std::optional<Role> role) {
    if (!role) return "-";
    return *role == Role::Owner ? "owner" : "guest";
}

bool is_guest(std::optional<Role> role) { return role != Role::Owner; }

std::string ids_text(const std::vector<std::int64_t>& ids) {
    std::string out;
    for (auto id : ids) {
        if (!out.empty()) out += ',';
        out += fmt::format("{}", id);
    }
    return out;
}

void log_roles(const std::vector<BindingInfo>& bindings) {
    std::vector<std::int64_t> owners;
    std::uint64_t guests = 0;
    std::uint64_t without_role = 0;
    for (const auto& b : bindings) {
        if (b.role == Role::Owner) owners.push_back(b.telegram_user_id);
        else if (b.role == Role::Guest) ++guests;
        else ++without_role;
    }
    if (owners.size() >= 2) {
        HLOG_WARN(kAgentTarget,
                  "roles: the server lists more than one owner for this PC (it allows one); shown as listed",
                  {"from", "agent_ready"}, {"owners", ids_text(owners)});
    }
    const std::string_view text = bindings.empty()                  ? "nobody has access"
                                  : without_role == bindings.size() ? "the server sends no roles (older than them): the list shows none"
                                  : owners.empty()                  ? "this PC has no owner"
                                                                    : "the owner and the guests as listed";
    HLOG_DEBUG(kAgentTarget, fmt::format("roles: {}", text), {"from", "agent_ready"},
               {"bindings", static_cast<std::uint64_t>(bindings.size())},
               {"owner", owners.empty() ? std::int64_t{0} : owners.front()}, {"guests", guests},
               {"without_role", without_role});
}

}  // namespace

namespace {

// The people of `before` not in `now` and of `now` not in `before`, each in
// list order at its first listing, by pointer into the lists.
template <class Before, class Now>
std::pair<std::vector<const Before*>, std::vector<const Now*>> diff_by_id(const std::vector<Before>& before,
                                                                         const std::vector<Now>& now) {
    std::unordered_set<std::int64_t> before_ids;
    std::unordered_set<std::int64_t> now_ids;
    before_ids.reserve(before.size());
    now_ids.reserve(now.size());
    for (const auto& b : before) before_ids.insert(b.telegram_user_id);
    for (const auto& b : now) now_ids.insert(b.telegram_user_id);
    std::pair<std::vector<const Before*>, std::vector<const Now*>> out;
    // An id listed twice is taken once: its first listing leaves the other
    // side's set out of the way.
    for (const auto& b : before) {
        if (!now_ids.contains(b.telegram_user_id) && before_ids.erase(b.telegram_user_id) > 0) {
            out.first.push_back(&b);
        }
    }
    before_ids.clear();
    for (const auto& b : before) before_ids.insert(b.telegram_user_id);
    for (const auto& b : now) {
        if (!before_ids.contains(b.telegram_user_id) && now_ids.erase(b.telegram_user_id) > 0) {
            out.second.push_back(&b);
        }
    }
    return out;
}

std::vector<BoundPerson> as_bound(std::vector<BindingInfo> list) {
    std::vector<BoundPerson> out;
    out.reserve(list.size());
    for (auto& b : list) {
        out.push_back({b.telegram_user_id, b.role, std::move(b.first_name), std::move(b.username)});
    }
    return out;
}

}  // namespace

BindingDiff compare_binding_lists(const std::vector<BindingInfo>& before, const std::vector<BindingInfo>& now) {
    const auto [gone, added] = diff_by_id(before, now);
    BindingDiff diff;
    for (const auto* b : gone) diff.gone.push_back(*b);
    for (const auto* b : added) diff.added.push_back(*b);
    return diff;
}

std::optional<OrchestratorEvent> new_guest_toast(const base::rt::Broadcast<OrchestratorEvent>& events,
                                                 std::int64_t telegram_user_id, std::optional<Role> role, bool repeat,
                                                 PersonName name) {
    const std::size_t listeners = events.receiver_count();
    std::string_view cause;
    if (repeat) {
        cause = "a repeat: the person was already listed, so not a new guest";
    } else if (is_guest(role)) {
        if (listeners > 0) {
            HLOG_DEBUG(kAgentTarget,
                       "new-guest toast due: the owner let a guest in by his invite, and the person at the PC is told "
                       "at once",
                       {"telegram_user_id", telegram_user_id},
                       {"name_source", agent_text::name_source_text(name.source)},
                       {"listeners", static_cast<std::uint64_t>(listeners)});
            return OrchestratorEvent{OrchestratorEvent::GuestInvited{telegram_user_id, std::move(name)}};
        }
        cause = "nobody listens for it (no desktop app): the journal has it";
    } else {
        cause = "the role is owner, not guest: «Новый гость» would be untrue";
    }
    HLOG_DEBUG(kAgentTarget, fmt::format("new-guest toast not shown: {}", cause),
               {"telegram_user_id", telegram_user_id}, {"role", role_text(role)}, {"listed", repeat},
               {"listeners", static_cast<std::uint64_t>(listeners)});
    return std::nullopt;
}

void announce_new_guest(Agent& agent, std::int64_t telegram_user_id, std::optional<Role> role, bool repeat,
                        PersonName name) {
    if (auto event = new_guest_toast(agent.events, telegram_user_id, role, repeat, std::move(name))) {
        emit_agent_event(agent, std::move(*event));
    }
}

std::optional<Refusal> apply_agent_ready_bindings(Agent& agent, std::vector<BindingInfo> bindings,
                                                  const Outbox& outbox) {
    // The list before this one.
    std::optional<std::vector<BoundPerson>> earlier;
    std::string_view against;
    bool first_list = false;
    std::optional<Refusal> refusal;
    struct OwnerMove {
        std::string request_id;
        transport::signaling::OwnerRequestKind kind;
        std::int64_t user;
        owner_request::OwnerRequestStage was, now;
    };
    std::optional<OwnerMove> moved;
    {
        std::lock_guard lock(agent.status->mutex);
        AgentStatus& status = agent.status->status;
        status.connected = true;
        if (agent.bindings.list_known) {
            earlier = std::move(status.bound);  // replaced below
            against = "a reconnect";
        } else if (agent.last_bindings) {
            earlier = as_bound(std::move(*agent.last_bindings));
            against = "the previous run's last list";
        }
        agent.last_bindings.reset();
        std::vector<BoundPerson> published;
        published.reserve(bindings.size());
        for (const auto& b : bindings) published.push_back({b.telegram_user_id, b.role, b.first_name, b.username});
        status.bound = std::move(published);
        first_list = !agent.bindings.list_known;
        agent.bindings.list_known = true;
        status.list_known = true;
        if (auto& f = status.owner_request.in_flight) {
            const auto was = f->stage;
            if (f->stage == owner_request::OwnerRequestStage::Pending) {
                f->stage = owner_request::OwnerRequestStage::Rechecking;
            }
            f->since = base::unix_ms_now(agent.clock());
            moved = OwnerMove{f->request_id.value_or("-"), f->kind, f->telegram_user_id, was, f->stage};
        }
        refusal = std::move(status.refusal);
        status.refusal.reset();
    }
    std::vector<const BoundPerson*> gone;
    std::vector<const BindingInfo*> added;
    if (earlier) {
        std::tie(gone, added) = diff_by_id(*earlier, bindings);
        HLOG_DEBUG(kAgentTarget, "access: two binding lists compared by id",
                   {"previous", static_cast<std::uint64_t>(earlier->size())},
                   {"now", static_cast<std::uint64_t>(bindings.size())},
                   {"gone", static_cast<std::uint64_t>(gone.size())},
                   {"added", static_cast<std::uint64_t>(added.size())});
    }
    if (moved) {
        HLOG_DEBUG("halvern_core::owner_request",
                   "owner request: signaling connected again; the server's answer is waited for afresh",
                   {"request_id", moved->request_id}, {"kind", transport::signaling::wire_text(moved->kind)},
                   {"telegram_user_id", moved->user}, {"was", owner_request::stage_name(moved->was)},
                   {"now", owner_request::stage_name(moved->now)});
    }
    // The roles and the parties, in the log.
    log_roles(bindings);
    std::uint64_t party_only = 0;
    std::uint64_t with_parties = 0;
    for (const auto& b : bindings) {
        party_only += b.via && b.via->kind == transport::signaling::BindingVia::Kind::Party ? 1 : 0;
        with_parties += b.parties.empty() ? 0 : 1;
    }
    HLOG_DEBUG(kAgentTarget, "agent_ready: the bindings through parties (the window's party cards)",
               {"bindings", static_cast<std::uint64_t>(bindings.size())}, {"party_only", party_only},
               {"with_parties", with_parties});
    // 4. An id listed twice keeps the flag of its last listing.
    TrustList trust;
    trust.reserve(bindings.size());
    for (const auto& b : bindings) trust.emplace_back(b.telegram_user_id, is_guest(b.role));
    std::stable_sort(trust.begin(), trust.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // Of an id listed twice the last listing stays: walk back, keep the first seen.
    std::reverse(trust.begin(), trust.end());
    trust.erase(std::unique(trust.begin(), trust.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
                trust.end());
    std::reverse(trust.begin(), trust.end());
    const std::optional<std::size_t> had =
        agent.bindings.trust_list ? std::optional(agent.bindings.trust_list->size()) : std::nullopt;
    HLOG_DEBUG("halvern_core::trusted", "trusted devices: agent_ready: this connection's binding list (the rule's current list)",
               {"bound", static_cast<std::uint64_t>(trust.size())},
               {"had", had ? fmt::format("{}", *had) : std::string("-")});
    agent.bindings.trust_list = trust;
    // The first use of the key store, once.
    if (!agent.bindings.first_use_taken && agent.key_store != nullptr && agent.key_store->loaded()) {
        agent.bindings.first_use_taken = true;
        std::vector<SnapshotEntry> people;
        for (const auto& b : bindings) {
            if (b.role) people.push_back({b.telegram_user_id, b.first_name, b.username, *b.role});
        }
        HLOG_DEBUG(kAgentTarget, "device keys: the first_use snapshot from the first agent_ready",
                   {"people", static_cast<std::uint64_t>(people.size())},
                   {"without_role", static_cast<std::uint64_t>(bindings.size() - people.size())});
        if (agent.admission != nullptr) agent.admission->queue_first_use_snapshot(std::move(people));
    }
    if (agent.admission != nullptr) agent.admission->bindings_changed("agent_ready", trust);
    // Who left the list since the last one.
    if (earlier) {
        std::unordered_set<std::int64_t> gone_ids;
        gone_ids.reserve(gone.size());
        for (const auto* b : gone) gone_ids.insert(b->telegram_user_id);
        std::vector<std::string> ending;
        for (const auto& [id, live] : agent.live_sessions.map) {
            if (gone_ids.contains(live.telegram_user_id)) ending.push_back(id);
        }
        std::sort(ending.begin(), ending.end());
        for (const auto& id : ending) end_session(agent, id, true, "unbound", std::nullopt, outbox);
        std::vector<std::string> dropped;
        for (const auto& [id, request] : agent.pending_requests) {
            if (gone_ids.contains(request.telegram_user_id)) dropped.push_back(id);
        }
        std::sort(dropped.begin(), dropped.end());
        for (const auto& id : dropped) {
            agent.pending_requests.erase(id);
            if (agent.session_log) agent.session_log->session_log_ended(id, "unbound");
            // Its entry would hold the trusted-devices window for the rest
            // of the run.
            tell_admission_ended(agent, id);
        }
        HLOG_DEBUG(kAgentTarget,
                   "bindings gone from the list (removed while away): their sessions and waiting requests end, as at "
                   "binding_removed",
                   {"against", against}, {"gone", static_cast<std::uint64_t>(gone.size())},
                   {"sessions_ended", static_cast<std::uint64_t>(ending.size())},
                   {"requests_dropped", static_cast<std::uint64_t>(dropped.size())});

        journal::Journal* journal = agent.journal.get();
        std::vector<journal::BatchEvent> events;
        std::uint64_t gone_unjournaled = 0;
        for (std::size_t i = 0; i < gone.size(); ++i) {
            const auto& b = *gone[i];
            if (i >= kMaxEach) {
                ++gone_unjournaled;
                continue;
            }
            if (auto e = journal_event(journal, journal::EntryKind::Revoked, b.telegram_user_id, b.first_name,
                                       b.username)) {
                events.push_back(std::move(*e));
            }
            HLOG_DEBUG(kAgentTarget,
                       "a binding is gone from the list (removed while away): «Доступ отозван» in the journal",
                       {"telegram_user_id", b.telegram_user_id}, {"against", against});
        }
        agent.pair_answers.approvals.forget_pc_allow(agent.clock().now());
        std::vector<OrchestratorEvent> toasts;
        std::uint64_t invited = 0;
        std::uint64_t added_unjournaled = 0;
        std::uint64_t owners_unjournaled = 0;
        for (std::size_t i = 0; i < added.size(); ++i) {
            const auto& b = *added[i];
            const bool approved = agent.pair_answers.approvals.take_pc_allow(b.telegram_user_id).has_value();
            if (i >= kMaxEach) {
                ++added_unjournaled;
                owners_unjournaled += b.role == Role::Owner ? 1 : 0;
                continue;
            }
            journal::EntryKind kind = journal::EntryKind::Granted;
            if (approved) {
                HLOG_DEBUG(kAgentTarget,
                           "a binding is new in the list, approved on this PC (its binding_added was lost to the "
                           "break): «Доступ выдан» in the journal",
                           {"telegram_user_id", b.telegram_user_id}, {"role", role_text(b.role)}, {"against", against});
            } else if (is_guest(b.role)) {
                HLOG_INFO(kAgentTarget,
                          "access given while this agent was away, not on this PC: the owner's invite, the only way in "
                          "without it — «Доступ по приглашению» in the journal and the new-guest toast",
                          {"telegram_user_id", b.telegram_user_id}, {"role", role_text(b.role)}, {"against", against});
                ++invited;
                kind = journal::EntryKind::Invited;
            } else {
                HLOG_WARN(kAgentTarget,
                          "an owner is new in the list, approved neither on this PC nor by an invite (an invite makes a "
                          "guest): «Доступ выдан» in the journal, no new-guest toast",
                          {"telegram_user_id", b.telegram_user_id}, {"against", against});
            }
            if (auto e = journal_event(journal, kind, b.telegram_user_id, b.first_name, b.username)) {
                events.push_back(std::move(*e));
            }
            if (!approved && is_guest(b.role)) {
                auto name = agent_text::format_person_label(b.telegram_user_id, b.first_name, b.username);
                if (auto toast = new_guest_toast(agent.events, b.telegram_user_id, b.role, false, std::move(name))) {
                    toasts.push_back(std::move(*toast));
                }
            }
        }
        if (gone_unjournaled + added_unjournaled != 0) {
            HLOG_WARN(kAgentTarget,
                      "access: more changes while away than the journal takes at once: the first ones of each side "
                      "journaled and announced, the rest only counted here (a relay's flood?)",
                      {"against", against}, {"gone", static_cast<std::uint64_t>(gone.size())},
                      {"added", static_cast<std::uint64_t>(added.size())}, {"gone_unjournaled", gone_unjournaled},
                      {"added_unjournaled", added_unjournaled}, {"owners_unjournaled", owners_unjournaled},
                      {"max_each", static_cast<std::uint64_t>(kMaxEach)});
        }
        const auto toast_count = static_cast<std::uint64_t>(toasts.size());
        if (journal == nullptr) {
            HLOG_DEBUG(kAgentTarget, "connection journal: none (the CLI); the comparison's toasts go at once",
                       {"against", against}, {"toasts", toast_count});
        } else if (events.empty()) {
            HLOG_DEBUG(kAgentTarget, "connection journal: no changes of the comparison to write", {"against", against},
                       {"toasts", toast_count});
        } else {
            const auto started = std::chrono::steady_clock::now();
            journal::write_journal_batch(*journal, events,
                                         static_cast<std::int64_t>(base::unix_ms_now(agent.clock())));
            const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                                    started);
            HLOG_DEBUG(kAgentTarget,
                       "connection journal: the comparison's entries kept and queued as one write; its new-guest toasts "
                       "go",
                       {"against", against}, {"entries", static_cast<std::uint64_t>(events.size())},
                       {"toasts", toast_count}, {"took_us", static_cast<std::uint64_t>(took.count())});
        }
        for (auto& toast : toasts) emit_agent_event(agent, std::move(toast));
        HLOG_DEBUG(kAgentTarget, "access: the new list compared with the earlier one", {"against", against},
                   {"gone", static_cast<std::uint64_t>(gone.size())},
                   {"added", static_cast<std::uint64_t>(added.size())}, {"invited", invited});
    } else {
        HLOG_DEBUG(kAgentTarget, "access: the first list of this run, and no earlier one to compare it with",
                   {"bindings", static_cast<std::uint64_t>(bindings.size())});
    }
    apply_binding_rule(agent, "agent_ready", outbox);
    // The first list of this run.
    if (first_list) {
        HLOG_DEBUG(kAgentTarget, "binding list known for this run: the window leaves its placeholder",
                   {"bindings", static_cast<std::uint64_t>(bindings.size())},
                   {"since_start_ms", base::to_ms(agent.clock().now() - agent.started)});
    }
    return refusal;
}

void forget_binding_list(Agent& agent) {
    agent.bindings.trust_list.reset();
    if (agent.admission) agent.admission->forget_binding_list();
}

}  // namespace halvern::core::agent
