// Ending every session and request before the exit's goodbye.

#include <fmt/core.h>

#include "base/log/log.hpp"
#include "base/runtime/async.hpp"
#include "core/admission/viewer_keys/key/signed.hpp"
#include "core/orchestrator/agent/agent.hpp"
#include "core/orchestrator/agent/command.hpp"
#include "core/orchestrator/agent/exit.hpp"
#include "core/orchestrator/agent/log_targets.hpp"
#include "core/orchestrator/agent/sessions.hpp"
#include "core/orchestrator/relay/relay.hpp"
#include "core/state/agent_text/checks.hpp"
#include "core/state/records/journal/sessions.hpp"

namespace halvern::core::agent {

namespace {

constexpr std::string_view kReason = "agent_ended";

// The exit's cause in its log lines: the goodbye's reason, or "failure".
std::string_view why_name(const AgentCommand::EndForExit& exit) {
    return transport::signaling::leaving_text(exit.why, exit.failure.has_value());
}

base::Duration not_negative(base::Duration d) { return d < base::Duration::zero() ? base::Duration::zero() : d; }

}  // namespace

base::Duration exit_teardown_wait(base::Duration budget, base::Duration spent) {
    const base::Duration left = budget - spent;
    if (left < kTeardownMargin) return base::Duration::zero();
    return std::min(left - kTeardownMargin, kLongestTeardownWait);
}

base::rt::Awaitable<void> end_for_exit(Agent& agent, const Outbox& outbox, AgentCommand::EndForExit exit) {
    // 1. Held answers go first, whatever the budget.
    for (auto& held : std::exchange(agent.pair_answers.held, {})) {
        HLOG_INFO(kAgentTarget,
                  "device keys: exit: «Разрешить»'s answer goes without a key id (its write has not landed)",
                  {"request_id", held.request_id}, {"ticket", held.ticket},
                  {"kid", viewer_keys::short_kid(held.key_id.text)});
        settle_held_answer(agent, std::move(held), false, kLandedNone, false, outbox);
    }
    note_orchestrator_end(agent.live_sessions, "the exit asked for the sessions' end");
    // Over the exit's budget: no more waiting.
    const base::Duration waited = not_negative(agent.clock().now() - exit.asked);
    if (waited > exit.budget) {
        HLOG_INFO(kAgentTarget,
                  "exit: the request to end the sessions reached the orchestrator past its budget; the exit went ahead "
                  "without it, so it is dropped and the sessions carry on while the process does",
                  {"why", why_name(exit)}, {"waited_ms", base::to_ms(waited)},
                  {"budget_ms", base::to_ms(exit.budget)},
                  {"live", static_cast<std::uint64_t>(agent.live_sessions.map.size())},
                  {"requests", static_cast<std::uint64_t>(agent.pending_requests.size())});
        co_return;
    }
    // An end the agent chose ends the sessions as `agent_ended`; its own
    // failure with the failure's reason.
    const std::string_view reason = exit.failure.value_or(kReason);
    // The sessions still live.
    std::vector<std::string> live;
    for (const auto& [id, session] : agent.live_sessions.map) live.push_back(id);
    std::sort(live.begin(), live.end());
    std::vector<std::string> requests;
    for (const auto& [id, request] : agent.pending_requests) requests.push_back(id);
    std::sort(requests.begin(), requests.end());
    agent.pending_requests.clear();

    ExitReport report{live.size(), requests.size(), true, std::nullopt};
    if (live.empty() && requests.empty()) {
        HLOG_DEBUG(kAgentTarget, "exit: no live session and no request to end before the goodbye",
                   {"why", why_name(exit)});
    } else {
        // Every live session ends: its final report, then session_end.
        HLOG_INFO(kAgentTarget, "exit: ending every live session before the goodbye (final report, then session_end)",
                  {"why", why_name(exit)}, {"live", static_cast<std::uint64_t>(live.size())},
                  {"requests", static_cast<std::uint64_t>(requests.size())}, {"reason", reason});
        if (!live.empty() && agent.driver != nullptr) agent.driver->release_all_input_detached("exit");
        // The journal keeps an exit the agent chose as `app_closed`; a
        // failure's ends close each entry with the failure's reason.
        if (agent.journal && !exit.failure) {
            journal::close_journal_at_exit(*agent.journal,
                                           static_cast<std::int64_t>(base::unix_ms_now(agent.clock())));
        }
        for (const auto& id : live) end_session(agent, id, true, reason, std::nullopt, outbox);
        for (const auto& id : requests) {
            HLOG_INFO(kAgentTarget, "session request ended by the exit before its offer arrived", {"session", id},
                      {"reason", reason});
            emit_agent_event(agent, OrchestratorEvent{OrchestratorEvent::SessionEnded{id, std::string(reason)}});
            relay::send_or_hold(outbox,
                                AgentToServer{AgentToServer::SessionEnd{id, std::string(reason), std::nullopt}});
            // The request's entry would otherwise hold the trusted-devices
            // window for the rest of the run.
            tell_admission_ended(agent, id);
        }
        // 11. The barrier: every end queued ahead of it is written first.
        report.barrier_answered = false;
        std::optional<std::uint64_t> drained;
        auto [reply_tx, reply_rx] = base::rt::oneshot<relay::BarrierReply>();
        if (!agent.relay_control.try_send(relay::RelayControl{relay::Barrier{std::move(reply_tx)}})) {
            HLOG_DEBUG(kAgentTarget, "exit: the signaling relay is gone; nothing to flush");
        } else {
            auto answer = co_await reply_rx.recv(
                base::rt::Deadline{agent.clock().now() + kBarrierWait, agent.timers});
            if (answer) {
                report.barrier_answered = true;
                report.link = answer->link;
                drained = answer->drained;
            } else if (answer.error() == base::rt::RecvError::closed) {
                HLOG_DEBUG(kAgentTarget, "exit: the relay dropped the barrier unanswered");
            } else {
                HLOG_DEBUG(kAgentTarget,
                           "exit: the relay did not answer the barrier in time; the goodbye may go ahead of some ends",
                           {"wait_ms", base::to_ms(kBarrierWait)});
            }
        }
        HLOG_DEBUG(kAgentTarget, "exit: the ends are in the connection's queue, ahead of the goodbye",
                   {"sessions", static_cast<std::uint64_t>(live.size())},
                   {"requests", static_cast<std::uint64_t>(requests.size())},
                   {"drained", drained ? fmt::format("{}", *drained) : std::string()},
                   {"link", report.link ? fmt::format("{}", *report.link) : std::string()});
        // The teardowns get what is left of the budget.
        const base::Duration spent = not_negative(agent.clock().now() - exit.asked);
        const base::Duration wait = exit_teardown_wait(exit.budget, spent);
        HLOG_DEBUG(kAgentTarget, "exit: waiting for the session teardowns, within what is left of the budget",
                   {"wait_ms", base::to_ms(wait)}, {"spent_ms", base::to_ms(spent)},
                   {"budget_ms", base::to_ms(exit.budget)});
        (void)co_await wait_teardowns_before_exit(wait, agent);
    }
    // The exit hears how it went.
    if (!exit.done.send(report)) {
        HLOG_DEBUG(kAgentTarget,
                   "exit: whoever asked to end the sessions stopped waiting (its budget ran out); they are ended all "
                   "the same",
                   {"why", why_name(exit)});
    }
}

namespace {

// Asks the orchestrator to end every session for the exit and waits at
// most the exit's budget for its report.
void end_every_session(AgentControl& control, GoodbyeReason why, std::optional<std::string_view> failure,
                       base::rt::Timers& timers) {
    const base::Instant asked = timers.clock().now();
    auto [done_tx, done_rx] = base::rt::oneshot<ExitReport>();
    AgentCommand::EndForExit exit{why, asked, kExitBudget, std::move(done_tx), failure};
    const std::string_view cause = why_name(exit);
    AgentCommand command{std::move(exit)};
    if (!control.commands.try_send(std::move(command))) {
        HLOG_DEBUG(kAgentTarget, "exit: the agent is not running; no session to end", {"why", cause});
    } else {
        auto report = done_rx.blocking_recv(base::rt::Deadline{asked + kExitBudget, &timers});
        if (report) {
            HLOG_INFO(kAgentTarget, "exit: live sessions ended before the goodbye", {"why", cause},
                      {"sessions", report->sessions_ended}, {"requests", report->requests_ended},
                      {"link", report->link ? fmt::format("{}", *report->link) : std::string("-")},
                      {"flushed", report->barrier_answered},
                      {"took_ms", base::to_ms(not_negative(timers.clock().now() - asked))});
        } else if (report.error() == base::rt::RecvError::closed) {
            HLOG_DEBUG(kAgentTarget, "exit: the orchestrator stopped before answering; no session to end",
                       {"why", cause});
        } else {
            HLOG_WARN(kAgentTarget,
                      "exit: the orchestrator did not end the sessions in time (busy); the goodbye goes ahead, the "
                      "request is dropped when the orchestrator gets to it, and the backend ends what is left at "
                      "its grace window",
                      {"why", cause}, {"budget_ms", base::to_ms(kExitBudget)});
        }
    }
}

}  // namespace

goodbye::GoodbyeOutcome end_sessions_for_exit(AgentControl& control, goodbye::GoodbyeReason why,
                                              base::rt::Timers& timers) {
    if (why == GoodbyeReason::Sleep) {
        HLOG_DEBUG(kAgentTarget, "leaving for sleep: the sessions are not ended (the process carries on)");
    } else {
        end_every_session(control, why, std::nullopt, timers);
    }
    return goodbye::ask_goodbye(*control.goodbye, why);
}

goodbye::GoodbyeOutcome end_sessions_for_failure(AgentControl& control, std::string_view reason,
                                                 base::rt::Timers& timers) {
    end_every_session(control, GoodbyeReason::Quit, reason, timers);
    return goodbye::close_for_failure(*control.goodbye);
}

}  // namespace halvern::core::agent
