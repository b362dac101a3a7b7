// The owner's commands on people, owner requests, the pause and the
// sessions: unbinding, owner requests, the kill switch, resume, ending the
// sessions and the PC's wake from sleep.

#include <fmt/core.h>

#include "base/log/log.hpp"
#include "core/orchestrator/agent/agent.hpp"
#include "core/orchestrator/agent/command.hpp"
#include "core/orchestrator/agent/log_targets.hpp"
#include "core/orchestrator/agent/settings_save.hpp"
#include "core/orchestrator/offload/book.hpp"
#include "core/orchestrator/owner_request/owner_request.hpp"
#include "core/orchestrator/relay/relay.hpp"
#include "core/state/agent_text/checks.hpp"

namespace halvern::core::agent {

namespace {

using owner_request::OwnerRequestStage;
using transport::signaling::OwnerRequestKind;

std::string labels_text(const std::vector<std::string>& labels) {
    std::string out;
    for (const auto& l : labels) {
        if (!out.empty()) out += ", ";
        out += l;
    }
    return out;
}

void ask(Agent& agent, const Outbox& outbox, OwnerRequestKind kind, std::int64_t telegram_user_id) {
    std::optional<AgentToServer> message;
    {
        std::lock_guard lock(agent.status->mutex);
        message = owner_request::ask_owner_request(agent.status->status.owner_request, kind, telegram_user_id,
                                                   base::unix_ms_now(agent.clock()));
    }
    if (message) relay::send_or_hold(outbox, std::move(*message));
}

std::vector<std::string> live_ids(const Agent& agent) {
    std::vector<std::string> ids;
    ids.reserve(agent.live_sessions.map.size());
    for (const auto& [id, session] : agent.live_sessions.map) ids.push_back(id);
    std::sort(ids.begin(), ids.end());
    return ids;
}

// The warning of teardowns still running when every session is ended at once.
void warn_running_teardowns(Agent& agent, std::string_view message) {
    if (!agent.running_teardowns) return;
    const auto jobs = running_job_labels(*agent.running_teardowns);
    if (jobs.empty()) return;
    HLOG_WARN(kAgentTarget, std::string(message), {"jobs", labels_text(jobs)},
              {"abandoned", static_cast<std::uint64_t>(offload::process_offload_book()->abandoned_count.load())});
}

std::string teardowns_running(Agent& agent) {
    return agent.running_teardowns ? labels_text(running_job_labels(*agent.running_teardowns)) : std::string();
}

}  // namespace

void owner_request_tick(SharedStatus& status, std::uint64_t now_ms) {
    std::lock_guard lock(status.mutex);
    owner_request::owner_request_tick(status.status.owner_request, now_ms, status.status.connected,
                                      status.status.bound);
}

void unbind_person(Agent& agent, const Outbox& outbox, std::int64_t telegram_user_id) {
    std::optional<std::optional<Role>> listed;
    {
        std::lock_guard lock(agent.status->mutex);
        for (const auto& b : agent.status->status.bound) {
            if (b.telegram_user_id == telegram_user_id) {
                listed = b.role;
                break;
            }
        }
    }
    if (listed && *listed == Role::Owner) {
        HLOG_INFO(kAgentTarget, "«Отвязать» on the owner: asking the server; the owner confirms in Telegram",
                  {"telegram_user_id", telegram_user_id});
        ask(agent, outbox, OwnerRequestKind::UnbindOwner, telegram_user_id);
        return;
    }
    const bool guest = listed.has_value();
    HLOG_INFO(kAgentTarget,
              fmt::format("owner revoked a binding{}",
                          guest ? "" : " (no role known: the server's list has none, or no such binding)"),
              {"telegram_user_id", telegram_user_id}, {"role", guest ? "guest" : "-"});
    relay::send_or_hold(outbox, AgentToServer{AgentToServer::Unbind{telegram_user_id}});
    if (agent.admission != nullptr) {
        agent.admission->person_unbound(telegram_user_id, Role::Guest, UnbindBy::Pc,
                                        agent.admission->count_unknown_sessions());
    }
}

void make_owner(Agent& agent, const Outbox& outbox, std::int64_t telegram_user_id) {
    std::optional<std::int64_t> owner;
    std::optional<std::optional<Role>> role;
    {
        std::lock_guard lock(agent.status->mutex);
        for (const auto& b : agent.status->status.bound) {
            if (!owner && b.role == Role::Owner) owner = b.telegram_user_id;
            if (!role && b.telegram_user_id == telegram_user_id) role = b.role;
        }
    }
    const std::string_view role_text = !role || !*role ? "-" : (**role == Role::Owner ? "owner" : "guest");
    HLOG_INFO(kAgentTarget,
              fmt::format("«Сделать владельцем» pressed: asking the server ({})",
                          owner ? "the owner confirms in Telegram; the row says «Ждём подтверждения» once the server "
                                  "has asked him (pending)"
                                : "the PC has no owner as last heard: the server applies it at once, nobody to "
                                  "confirm — the button is held until it answers, no «Ждём подтверждения»"),
              {"telegram_user_id", telegram_user_id}, {"role", role_text}, {"owner", owner.value_or(0)});
    if (owner == telegram_user_id) {
        HLOG_DEBUG(kAgentTarget, "already the owner as this PC last heard: asked all the same, the server answers by its own "
                            "roles",
                   {"telegram_user_id", telegram_user_id});
    }
    ask(agent, outbox, OwnerRequestKind::MakeOwner, telegram_user_id);
}

void cancel_owner_request(Agent& agent, const Outbox& outbox) {
    std::optional<std::string> cancelled;
    {
        std::lock_guard lock(agent.status->mutex);
        auto& in_flight = agent.status->status.owner_request.in_flight;
        if (!in_flight) {
            HLOG_DEBUG(kOwnerRequestTarget, "owner request: cancel pressed with nothing in flight; nothing to do");
        } else if (in_flight->request_id &&
                   (in_flight->stage == OwnerRequestStage::Pending || in_flight->stage == OwnerRequestStage::Rechecking)) {
            HLOG_DEBUG(kOwnerRequestTarget,
                       "owner request: cancel pressed; owner_request_cancel sent, the row waits for the server's "
                       "cancelled",
                       {"request_id", *in_flight->request_id},
                       {"kind", transport::signaling::wire_text(in_flight->kind)},
                       {"telegram_user_id", in_flight->telegram_user_id},
                       {"was", owner_request::stage_name(in_flight->stage)});
            in_flight->stage = OwnerRequestStage::Cancelling;
            in_flight->since = base::unix_ms_now(agent.clock());
            cancelled = in_flight->request_id;
        } else {
            HLOG_DEBUG(kOwnerRequestTarget,
                       "owner request: cancel pressed where it cannot go (not opened yet, or already being cancelled); "
                       "nothing sent",
                       {"request_id", in_flight->request_id.value_or("-")},
                       {"stage", owner_request::stage_name(in_flight->stage)});
        }
    }
    if (!cancelled) return;
    HLOG_INFO(kAgentTarget, "owner request withdrawn on this PC", {"request_id", *cancelled});
    relay::send_or_hold(outbox, AgentToServer{AgentToServer::OwnerRequestCancel{std::move(*cancelled)}});
}

void kill_switch(Agent& agent, const Outbox& outbox) {
    bool was_paused = false;
    {
        std::lock_guard lock(agent.status->mutex);
        was_paused = agent.status->status.paused;
        agent.status->status.paused = true;
    }
    if (!was_paused && !agent.pause_book.empty()) {
        HLOG_DEBUG("halvern_core::journal", "connection journal: a new pause; attempts on it are kept afresh",
                   {"people", static_cast<std::uint64_t>(agent.pause_book.size())});
        agent.pause_book.clear();
    }
    HLOG_WARN(kAgentTarget, "KILL SWITCH: ending every session; new connections are refused until the owner resumes",
              {"live", static_cast<std::uint64_t>(agent.live_sessions.map.size())},
              {"requests", static_cast<std::uint64_t>(agent.pending_requests.size())}, {"was_paused", was_paused});
    warn_running_teardowns(agent,
                           "kill switch: teardowns of earlier sessions are still running; the release and the ends "
                           "below are handed off all the same and may wait behind them");
    if (agent.driver != nullptr) agent.driver->release_all_input_detached("kill switch");
    const auto ids = live_ids(agent);
    for (const auto& id : ids) end_session(agent, id, true, "kill_switch", std::nullopt, outbox);
    const std::uint64_t requests = end_pending_session_requests(agent, "kill_switch", outbox);
    HLOG_INFO(kAgentTarget,
              "connections paused: every session request is refused (paused_on_pc) until the owner resumes (Resume in "
              "the window or the tray, `resume` on the CLI) — a restart or an update does not end it",
              {"sessions", static_cast<std::uint64_t>(ids.size())}, {"requests", requests},
              {"teardowns_running", teardowns_running(agent)});
    save_pause_in_background(agent, "the kill switch");
}

void resume_access(Agent& agent, const Outbox& outbox) {
    (void)outbox;
    agent.pause_book.clear();
    bool was_paused = false;
    {
        std::lock_guard lock(agent.status->mutex);
        was_paused = agent.status->status.paused;
        agent.status->status.paused = false;
    }
    if (was_paused) {
        HLOG_INFO(kAgentTarget, "connections resumed by the owner: session requests are accepted again");
    } else {
        HLOG_DEBUG(kAgentTarget, "owner asked to resume while not paused: nothing to do");
    }
    save_pause_in_background(agent, "the owner's resume");
}

void end_sessions(Agent& agent, const Outbox& outbox) {
    bool paused = false;
    {
        std::lock_guard lock(agent.status->mutex);
        paused = agent.status->status.paused;
    }
    const auto live = static_cast<std::uint64_t>(agent.live_sessions.map.size());
    const auto pending = static_cast<std::uint64_t>(agent.pending_requests.size());
    if (live == 0 && pending == 0) {
        HLOG_INFO(kAgentTarget, "end sessions on this PC: nobody is connected or connecting; nothing to end",
                  {"paused", paused});
        return;
    }
    HLOG_WARN(kAgentTarget,
              "END SESSIONS on this PC: ending every session and request without pausing; new connections are "
              "accepted",
              {"live", live}, {"requests", pending}, {"paused", paused});
    warn_running_teardowns(agent,
                           "end sessions: teardowns of earlier sessions are still running; the release and the ends "
                           "below are handed off all the same and may wait behind them");
    if (agent.driver != nullptr) agent.driver->release_all_input_detached("end sessions on this PC");
    const auto ids = live_ids(agent);
    for (const auto& id : ids) {
        if (agent.journal) {
            journal_session_ended(*agent.journal, id, "ended_on_pc",
                                  static_cast<std::int64_t>(base::unix_ms_now(agent.clock())));
        }
        end_session(agent, id, true, "owner_ended", std::nullopt, outbox);
    }
    const std::uint64_t requests = end_pending_session_requests(agent, "owner_ended", outbox);
    HLOG_INFO(kAgentTarget, "sessions ended on this PC (owner_ended): access stays open",
              {"sessions", static_cast<std::uint64_t>(ids.size())}, {"requests", requests},
              {"teardowns_running", teardowns_running(agent)});
}

void resumed_from_sleep(Agent& agent, const Outbox& outbox) {
    const base::Instant now = agent.clock().now();
    const auto since_start = base::whole_ms(now - agent.started);
    std::optional<NonceBatch> batch;
    if (agent.key_store != nullptr) {
        const auto before = agent.key_store->clear_nonce_book();
        HLOG_DEBUG("halvern_core::viewer_keys::nonce", "nonce book: cleared (resume from sleep)",
                   {"batches", before.batches}, {"spent", before.spent});
        batch = agent.key_store->issue_batch(since_start);
    }
    const bool pool = agent.keys.nonce_pool;
    HLOG_INFO(kAgentTarget, "device keys: resumed from sleep; the nonce book starts over", {"pool", pool});
    if (!batch) {
        HLOG_WARN(kAgentTarget, "device keys: no nonce batch could be made after sleep");
        return;
    }
    if (!pool) {
        HLOG_DEBUG(kAgentTarget,
                   "device keys: no nonce pool on a live connection; the next connection sends its own batch");
        return;
    }
    agent.last_batch_at = now;
    relay::send_or_hold(outbox, AgentToServer{AgentToServer::SessionNonces{batch->batch, std::move(batch->nonces)}});
}

}  // namespace halvern::core::agent
