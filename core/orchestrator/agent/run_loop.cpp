#include "core/orchestrator/agent/run_loop.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/random.hpp"
#include "base/runtime/async.hpp"
#include "base/runtime/interval.hpp"
#include "base/runtime/select.hpp"
#include "base/time.hpp"
#include "core/orchestrator/agent/agent.hpp"
#include "core/orchestrator/agent/command.hpp"
#include "core/orchestrator/agent/dispatch.hpp"
#include "core/orchestrator/agent/link_loss.hpp"
#include "core/orchestrator/agent/log_targets.hpp"
#include "core/orchestrator/agent/loop_turn.hpp"
#include "core/orchestrator/agent/offline_command.hpp"
#include "core/orchestrator/agent/reconnect/outcome.hpp"
#include "core/orchestrator/agent/reconnect/step.hpp"
#include "core/orchestrator/agent/session_events.hpp"
#include "core/orchestrator/agent/sessions.hpp"
#include "core/orchestrator/goodbye/goodbye.hpp"
#include "core/orchestrator/relay/relay.hpp"
#include "core/state/agent_text/checks.hpp"

namespace halvern::core::agent {

namespace rt = base::rt;
namespace sig = transport::signaling;
using reconnect::AttemptWait;

namespace {

std::uint64_t whole_s(base::Duration d) {
    return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}
using base::whole_ms;
Refusal published_form(const reconnect::FatalError& refusal) {
    if (refusal.replaced()) return Refusal{Refusal::Replaced{}};
    return Refusal{Refusal::Fatal{std::string(refusal.code_text())}};
}
std::string code_of(const Refusal& refusal) {
    if (const auto* f = std::get_if<Refusal::Fatal>(&refusal.v)) return f->code;
    return "replaced";
}

std::uint64_t draw_seed() {
    base::SeededRandom fallback(0x2545f4914f6cdd1dull);
    std::array<std::uint8_t, 8> bytes{};
    if (!base::system_random().fill(bytes)) return fallback.next_u64();
    std::uint64_t v = 0;
    for (auto b : bytes) v = (v << 8) | b;
    return v;
}

// A device_blocked refusal ends what the agent still runs: the server ended
// it first.
void end_what_the_block_ended(Agent& agent) {
    std::vector<std::string> live;
    for (const auto& [id, session] : agent.live_sessions.map) live.push_back(id);
    auto requests = std::exchange(agent.pending_requests, {});
    if (live.empty() && requests.empty()) {
        HLOG_DEBUG(kAgentTarget, "device_blocked: no session or request left on this agent to end");
        return;
    }
    std::vector<std::string> jobs;
    if (agent.running_teardowns) jobs = running_job_labels(*agent.running_teardowns);
    HLOG_INFO(kAgentTarget,
              "device_blocked: ending what this agent still runs (the server ended it first); held input released on a "
              "thread of its own, each session's input refused at once",
              {"live", live.size()}, {"requests", requests.size()},
              {"teardowns_running", jobs.empty() ? std::string("-") : fmt::format("{}", fmt::join(jobs, ", "))});
    if (agent.driver) agent.driver->release_all_input_detached("device_blocked");
    for (const auto& id : live) end_session(agent, id, false, "blocked", std::nullopt, agent.outbox);
    for (const auto& [id, request] : requests) {
        HLOG_INFO(kAgentTarget, "session request ended by device_blocked before its offer arrived", {"session", id},
                  {"reason", "blocked"});
        emit_agent_event(agent, OrchestratorEvent{OrchestratorEvent::SessionEnded{id, "blocked"}});
        tell_admission_ended(agent, id);
    }
}

SignalingWay way_of(const entry::AttemptWay& way) { return SignalingWay{way.url, way.why, way.way}; }

// Ends the sessions still in the table as the loop ends, on every way out:
// a return, a panic unwinding through it, or its frame dropped before it
// finished. The agent's state may outlive the loop (the program's assembly
// keeps it for the neighbours that reach into it), and nothing else would
// close those sessions' peers, refuse their input or stop their capture.
class SessionsEndWithLoop {
public:
    explicit SessionsEndWithLoop(Agent& agent) : agent_(agent) {}
    SessionsEndWithLoop(const SessionsEndWithLoop&) = delete;
    SessionsEndWithLoop& operator=(const SessionsEndWithLoop&) = delete;
    ~SessionsEndWithLoop() {
        close_records_of_sessions_left(agent_);
        end_sessions_on_stop(agent_.live_sessions);
    }

private:
    Agent& agent_;
};

struct Tick {};
struct LimitReached {};
struct HoldChanged {
    bool closed = false;
};
struct Command {
    std::optional<AgentCommand> command;
};
struct Signal {
    std::optional<SessionEvent> event;
};
using WaitInput = std::variant<Tick, LimitReached, HoldChanged, Command, Signal>;

}  // namespace

rt::Awaitable<WaitResult> wait_between_attempts(AttemptWait wait, std::optional<base::Duration> limit, Agent& agent,
                                                rt::Receiver<AgentCommand>& commands,
                                                rt::Receiver<SessionEvent>& events) {
    auto& timers = *agent.timers;
    const auto started = timers.now();
    // The loop's decision, as its step names it.
    const std::string next = reconnect::next_text(reconnect::step_of(wait, limit));
    if (limit) {
        HLOG_DEBUG(kAgentTarget, "waiting before the next signaling attempt; the offline-safe commands are served",
                   {"wait", reconnect::wait_name(wait)}, {"limit_s", whole_s(*limit)}, {"next", next});
    } else {
        HLOG_DEBUG(kAgentTarget, "waiting before the next signaling attempt; the offline-safe commands are served",
                   {"wait", reconnect::wait_name(wait)}, {"next", next});
    }
    const bool hold_wait = wait == AttemptWait::GoodbyeHold;
    auto hold_view = agent.goodbye->watch_hold();
    (void)hold_view.get_and_mark_seen();
    const auto hold_at_start = agent.goodbye->hold();
    if (hold_wait && !hold_at_start) {
        HLOG_DEBUG(kAgentTarget, "the goodbye's hold was lifted before its wait began: connecting now");
        co_return WaitResult::Connect;
    }
    const rt::Deadline deadline = limit ? timers.at(rt::saturating_add(started, *limit)) : rt::Deadline::never();
    rt::Interval tick(timers, std::chrono::milliseconds(500), started);
    base::SeededRandom order(agent.link.select_seed ? agent.link.select_seed ^ 0x5bd1e995ull : draw_seed());
    const Outbox outbox = agent.outbox;

    for (;;) {
        run_loop_turn(agent);
        if (agent.admission) agent.admission->sessions_changed(agent.admission->count_unknown_sessions());
        const std::size_t first = static_cast<std::size_t>(order.next_u64() % 5);
        WaitInput input = co_await rt::select_from<WaitInput>(
            first, rt::on(tick, [](base::Instant) -> WaitInput { return Tick{}; }),
            rt::when(limit.has_value(), rt::on(deadline, [](base::Instant) -> WaitInput { return LimitReached{}; })),
            rt::when(hold_wait, rt::on(hold_view,
                                       [](std::expected<void, rt::RecvError> r) -> WaitInput {
                                           return HoldChanged{!r.has_value()};
                                       })),
            rt::on(commands, [](std::optional<AgentCommand> c) -> WaitInput { return Command{std::move(c)}; }),
            rt::when(!events.is_closed(),
                     rt::on(events, [](std::optional<SessionEvent> e) -> WaitInput { return Signal{std::move(e)}; })));

        const auto waited = timers.now() - started;
        if (std::holds_alternative<LimitReached>(input)) {
            if (hold_wait) {
                HLOG_WARN(kAgentTarget,
                          "the goodbye's hold ran out with nothing lifting it (no resume, no cancelled shutdown heard, "
                          "the process still here): connecting again",
                          {"waited_s", whole_s(waited)});
                goodbye::lift_goodbye(*agent.goodbye, "its limit passed");
            }
            co_return WaitResult::Connect;
        }
        if (auto* changed = std::get_if<HoldChanged>(&input)) {
            if (changed->closed) {
                HLOG_WARN(kAgentTarget, "the goodbye's hold can no longer change: connecting now");
            } else if (auto now_hold = agent.goodbye->hold(); !now_hold) {
                HLOG_DEBUG(kAgentTarget, "the goodbye's hold was lifted: connecting now",
                           {"waited_ms", whole_ms(waited)});
            } else {
                HLOG_DEBUG(kAgentTarget, "the goodbye's hold changed (a newer goodbye)");
            }
            co_return WaitResult::Connect;
        }
        if (std::holds_alternative<Tick>(input)) {
            auto step = step_watch::step_begin(agent.link.steps, "pairing_tick", "-");
            pairing_tick(agent, outbox);
            continue;
        }
        if (auto* command = std::get_if<Command>(&input)) {
            if (!command->command) {
                HLOG_INFO(kAgentTarget, "command channel closed: the agent stops");
                co_return WaitResult::Stop;
            }
            switch (offline_treatment(*command->command, wait, waited)) {
                case OfflineTreatment::Retry:
                    if (hold_wait) goodbye::lift_goodbye(*agent.goodbye, "the owner asked to retry");
                    co_return WaitResult::Retry;
                case OfflineTreatment::Drop: break;
                case OfflineTreatment::Serve: {
                    auto step = step_watch::step_begin(agent.link.steps, "command", command->command->step_name());
                    co_await handle_agent_command(agent, outbox, std::move(*command->command));
                    break;
                }
            }
            continue;
        }
        if (auto* signal = std::get_if<Signal>(&input); signal && signal->event) {
            auto step = step_watch::step_begin(agent.link.steps, "session_signal", "-");
            co_await handle_session_event(agent, std::move(*signal->event), outbox);
        }
    }
}

rt::Awaitable<base::Result<void>> run_agent(Agent& agent, ServeConnection serve) {
    if (!serve) serve = [](Agent& a, const SignalingWay& w, rt::Receiver<AgentCommand>& c,
                           rt::Receiver<SessionEvent>& e) { return serve_connection(a, w, c, e); };
    if (agent.link.loop_started) co_return base::fail("commands_rx");
    if (!agent.relay) co_return base::fail("relay");
    agent.link.loop_started = true;
    SessionsEndWithLoop sessions(agent);
    rt::Receiver<AgentCommand> commands = std::move(agent.commands);
    rt::Receiver<SessionEvent> events = std::move(agent.session_events);
    const auto executor = co_await boost::asio::this_coro::executor;
    (void)rt::spawn(executor, "halvern-relay", relay::relay_outbox(std::move(*agent.relay)));
    agent.relay.reset();
    start_fingerprint_read(agent, executor);
    auto& timers = *agent.timers;
    const auto one_s = reconnect::kFirstBackoff;
    base::Duration backoff = one_s;
    const auto stop_ok = [&]() -> base::Result<void> {
        note_orchestrator_end(agent.live_sessions, "nothing can command it any more");
        return {};
    };

    for (;;) {
        // 1. A goodbye hold: no attempt.
        if (auto hold = agent.goodbye->hold()) {
            const auto now = timers.now();
            const base::Duration limit = hold->ends_at > now ? hold->ends_at - now : base::Duration{};
            HLOG_DEBUG(kAgentTarget, "no signaling attempt while a goodbye holds the agent",
                       {"reason", sig::leaving_text(hold->reason, hold->failure)}, {"limit_ms", whole_ms(limit)});
            auto r = co_await wait_between_attempts(AttemptWait::GoodbyeHold, limit, agent, commands, events);
            if (r == WaitResult::Stop) co_return stop_ok();
            backoff = one_s;
            continue;
        }

        // 2. The way, and 3.–7. the attempt (again at once after a switch).
        SignalingWay way = way_of(entry::next_attempt_way(*agent.entry));
        std::optional<reconnect::FatalError> refusal;
        for (;;) {
            ConnectionOutcome outcome = co_await serve(agent, way, commands, events);
            if (std::holds_alternative<ConnectionOutcome::CommandsClosed>(outcome.v)) co_return stop_ok();
            if (std::holds_alternative<ConnectionOutcome::RelayStopped>(outcome.v)) {
                co_return base::fail(std::string(kRelayStoppedText));
            }
            const bool to_ru = way.endpoint == entry::Way::Ru;
            auto verdict = reconnect::verdict_of(outcome, to_ru);
            auto decision = entry::judge_entry_path(*agent.entry, way.endpoint, *verdict);
            if (std::holds_alternative<ConnectionOutcome::Ended>(outcome.v) ||
                std::holds_alternative<ConnectionOutcome::NotServed>(outcome.v)) {
                backoff = reconnect::backoff_after_link(backoff, reconnect::lived_of(outcome));
            }
            refusal = reconnect::refusal_of(outcome, entry::way_text(way.endpoint));
            if (!decision) break;
            if (auto hold = agent.goodbye->hold()) {
                HLOG_DEBUG(kAgentTarget, "no probe of the RU entry while a goodbye holds the agent",
                           {"reason", sig::leaving_text(hold->reason, hold->failure)});
                break;
            }
            HLOG_DEBUG(kAgentTarget, fmt::format("signaling: the next attempt follows at once, in the same round: {}", decision->why),
                       {"from", entry::way_text(way.endpoint)}, {"to", entry::way_text(decision->way)});
            way = SignalingWay{decision->url, decision->why, decision->way};
        }

        // 8. The link loss.
        bool was_connected = false;
        std::optional<LinkLossReport> loss;
        {
            std::lock_guard lock(agent.status->mutex);
            was_connected = std::exchange(agent.status->status.connected, false);
            if (was_connected) {
                loss = pairing_on_link_lost(agent.status->status.pairing, timers.now(),
                                            base::unix_ms_now(agent.clock()));
            }
        }
        if (loss) {
            log_link_loss(*loss);
            if (loss->closed) forget_pairing_request(agent, loss->closed->request_id);
            emit_agent_event(agent, OrchestratorEvent{OrchestratorEvent::SignalingDisconnected{}});
        }

        // 9. Under a hold nothing is published or remembered.
        if (auto hold = agent.goodbye->hold()) {
            HLOG_DEBUG(kAgentTarget, "signaling ended under a goodbye's hold: no reconnect until it is lifted",
                       {"reason", sig::leaving_text(hold->reason, hold->failure)}, {"was_connected", was_connected},
                       {"refused", refusal.has_value()});
            backoff = one_s;
            continue;
        }

        // 10. The refusal.
        reconnect::RefusalContext context;
        context.live_sessions = agent.live_sessions.map.size();
        context.slow_retry = agent.constants.slow_retry;
        {
            std::lock_guard lock(agent.status->mutex);
            if (agent.status->status.refusal) context.was_published = code_of(*agent.status->status.refusal);
        }
        const AttemptWait wait = reconnect::judge_refusal(refusal, agent.link.last_refusal_logged, context);
        {
            std::lock_guard lock(agent.status->mutex);
            if (refusal) agent.status->status.refusal = published_form(*refusal);
            else agent.status->status.refusal.reset();
        }
        if (refusal) {
            emit_agent_event(agent, OrchestratorEvent{OrchestratorEvent::SignalingRefused{published_form(*refusal)}});
        }

        // 11. A block ends what the agent still runs.
        if (refusal && !refusal->replaced() && refusal->code_text() == "device_blocked") end_what_the_block_ended(agent);

        // 12. The wait.
        std::optional<base::Duration> limit;
        if (wait == AttemptWait::Backoff) limit = reconnect::draw_backoff_wait(agent.jitter_seed, backoff);
        else if (wait == AttemptWait::SlowRetry) limit = agent.constants.slow_retry;
        auto r = co_await wait_between_attempts(wait, limit, agent, commands, events);
        if (r == WaitResult::Stop) co_return stop_ok();
        if (r == WaitResult::Retry) {
            backoff = one_s;
        } else if (wait == AttemptWait::Backoff) {
            backoff = reconnect::grow_backoff(backoff);
        } else if (wait == AttemptWait::SlowRetry) {
            std::optional<std::string> published;
            {
                std::lock_guard lock(agent.status->mutex);
                if (agent.status->status.refusal) published = code_of(*agent.status->status.refusal);
            }
            if (published && *published == "device_blocked") {
                HLOG_DEBUG(kAgentTarget,
                           "device_blocked: slow retry — connecting again to see whether the block was lifted",
                           {"code", *published}, {"waited_s", whole_s(agent.constants.slow_retry)});
            } else {
                HLOG_INFO(kAgentTarget, "slow retry after a fatal refusal: connecting again",
                          {"code", published.value_or("-")}, {"waited_s", whole_s(agent.constants.slow_retry)});
            }
            backoff = one_s;
        }
    }
}

}  // namespace halvern::core::agent
