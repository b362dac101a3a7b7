#include "core/orchestrator/agent/session_events.hpp"

#include <fmt/core.h>

#include "base/log/log.hpp"
#include "base/overload.hpp"
#include "base/runtime/async.hpp"
#include "core/orchestrator/agent/agent.hpp"
#include "core/orchestrator/agent/log_targets.hpp"
#include "core/state/agent_text/checks.hpp"
#include "core/state/records/journal/sessions.hpp"

namespace halvern::core::agent {

namespace {

void on_connected(Agent& agent, const std::string& session) {
    bool timer_started = false;
    std::optional<journal::Person> person;
    {
        std::unique_lock lock(agent.status->mutex);
        auto& rows = agent.status->status.live_sessions;
        auto row = std::find_if(rows.begin(), rows.end(), [&](const LiveSessionRow& r) { return r.session_id == session; });
        if (row == rows.end()) {
            lock.unlock();
            HLOG_DEBUG(kAgentTarget, "connected signal for a session no longer listed", {"session", session});
        } else {
            row->receiving = true;
            if (!row->connected_since) {
                row->connected_since = agent.timers->now();
                timer_started = true;
                auto shown = agent_text::person_display_name(row->telegram_user_id, row->first_name, row->username);
                person = journal::Person{std::move(shown.text), row->telegram_user_id, row->username};
            }
            std::int64_t user = row->telegram_user_id;
            lock.unlock();
            HLOG_INFO(kAgentTarget, "session connected: the viewer is receiving", {"session", session},
                      {"telegram_user_id", user}, {"timer_started", timer_started});
        }
    }
    if (agent.driver) agent.driver->session_connected(session);
    if (!agent.journal || !timer_started || !person) return;
    bool game_only = false;
    if (auto live = agent.live_sessions.map.find(session); live != agent.live_sessions.map.end()) {
        game_only = live->second.game_only->load(std::memory_order_acquire);
    }
    journal::open_session_entry(*agent.journal, session, *person, game_only,
                                static_cast<std::int64_t>(base::unix_ms_now(agent.clock())));
}

void on_peer_ended(Agent& agent, const SessionEvent::PeerEnded& ended, const Outbox& outbox) {
    PeerEndMeaning meaning = peer_end_meaning(ended.end);
    HLOG_INFO(kAgentTarget, fmt::format("session {} closed (peer)", ended.session), {"reason", meaning.reason},
              {"end", meaning.name}, {"by_viewer", meaning.by_viewer});
    if (meaning.reason == "peer_closed") {
        const bool running = agent.live_sessions.map.contains(ended.session);
        if (running && agent.journal) {
            HLOG_DEBUG(kAgentTarget,
                       "connection journal: the peer ended by itself; its entry closes now and is open to the "
                       "backend's reason",
                       {"session", ended.session}, {"end", meaning.name}, {"by_viewer", meaning.by_viewer},
                       {"reason", *meaning.journal_reason});
            journal::close_by_peer_end(*agent.journal, ended.session, *meaning.journal_reason,
                                       static_cast<std::int64_t>(base::unix_ms_now(agent.clock())));
        } else if (!running) {
            HLOG_TRACE(kAgentTarget,
                       "connection journal: the peer's end of a session no longer running (its end closed the entry "
                       "already)",
                       {"session", ended.session});
        }
    } else {
        HLOG_TRACE(kAgentTarget,
                   "connection journal: a peer end the backend has nothing to add to; the session's end closes the "
                   "entry",
                   {"session", ended.session}, {"reason", meaning.reason});
    }
    std::optional<std::string> detail;
    if (meaning.ended_detail) detail = std::string(*meaning.ended_detail);
    end_session(agent, ended.session, true, meaning.reason, std::move(detail), outbox);
}

void on_pipeline_failure(Agent& agent, const SessionEvent::PipelineFailure& failure, const Outbox& outbox) {
    if (!agent.live_sessions.map.contains(failure.session)) {
        HLOG_DEBUG(kAgentTarget, fmt::format("session {}: pipeline failure reported after the session ended; ignored",
                                        failure.session),
                   {"reason", failure.reason});
        return;
    }
    HLOG_WARN(kAgentTarget,
              fmt::format("session {}: the capture pipeline could not be brought back; ending it", failure.session),
              {"reason", failure.reason});
    end_session(agent, failure.session, true, failure.reason, std::nullopt, outbox);
}

}  // namespace

void on_session_event(Agent& agent, SessionEvent event, const Outbox& outbox) {
    std::visit(base::Overload{
                   [&](SessionEvent::Connected& e) { on_connected(agent, e.session); },
                   [&](SessionEvent::PeerEnded& e) { on_peer_ended(agent, e, outbox); },
                   [&](SessionEvent::PipelineFailure& e) { on_pipeline_failure(agent, e, outbox); },
                   [&](SessionEvent::PeerProven& e) {
                       HLOG_DEBUG(kAgentTarget, "a peer's proof outside the serving loop: its start is left to it",
                                  {"session", e.session});
                   },
                   [&](SessionEvent::TrustedJobDone& e) {
                       if (agent.admission) {
                           std::uint64_t unknown = agent.admission->count_unknown_sessions();
                           agent.admission->on_file_job_done(e.result ? std::move(*e.result) : TrustedJobResult{},
                                                             unknown, agent.journal.get());
                           for (auto& landed : agent.admission->take_landed_changes()) {
                               agent.pair_answers.landed.push_back(std::move(landed));
                           }
                           for (auto& ack : agent.admission->take_party_acks()) {
                               agent.pair_answers.party_answers.push_back(std::move(ack));
                           }
                       }
                       settle_landed_key_changes(agent, outbox);
                       e.result.reset();
                   },
               },
               event.v);
}

base::rt::Awaitable<void> handle_session_event(Agent& agent, SessionEvent event, const Outbox& outbox) {
    auto* proven = std::get_if<SessionEvent::PeerProven>(&event.v);
    if (proven == nullptr) {
        on_session_event(agent, std::move(event), outbox);
        co_return;
    }
    const std::string session = std::move(proven->session);
    if (!agent.driver) {
        HLOG_DEBUG(kAgentTarget, "a peer's proof with no session driver; nothing to start", {"session", session});
        co_return;
    }
    co_await agent.driver->start_proven(agent, session, proven->failed);
}

}  // namespace halvern::core::agent
