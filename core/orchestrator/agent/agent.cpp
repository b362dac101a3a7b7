#include "core/orchestrator/agent/agent.hpp"

#include "core/state/config/game_only_summary.hpp"

#include <unistd.h>

#include <array>
#include <chrono>
#include <fmt/core.h>

#include "base/log/log.hpp"
#include "core/orchestrator/agent/log_targets.hpp"
#include "core/state/agent_text/checks.hpp"
#include "core/state/records/journal/sessions.hpp"

namespace halvern::core::agent {

namespace {

std::int64_t system_wall_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Eight bytes from the system's generator; else the wall clock's
// nanoseconds (0 before 1970) with the process id mixed in above bit 32.
std::uint64_t jitter_seed(const AgentDeps& deps) {
    std::array<std::uint8_t, 8> bytes{};
    auto drawn = deps.random->fill(bytes);
    if (drawn) {
        std::uint64_t seed = 0;
        for (std::uint8_t b : bytes) seed = (seed << 8) | b;
        return seed;
    }
    HLOG_DEBUG("halvern_core::reconnect",
               fmt::format("reconnect jitter: no random seed from the system ({}); seeded from the clock and the "
                           "process id",
                           drawn.error().display()));
    std::int64_t ns = deps.wall_ns ? deps.wall_ns() : system_wall_ns();
    std::uint64_t pid = deps.process_id ? deps.process_id() : static_cast<std::uint32_t>(::getpid());
    return (ns < 0 ? 0 : static_cast<std::uint64_t>(ns)) ^ (pid << 32);
}

}  // namespace

std::string game_only_policy_summary(const GameOnlyPolicy& policy) {
    return config::game_only_summary(policy.game_only, policy.game_only_for_guests, policy.game);
}

NewAgent new_agent(Settings settings, std::shared_ptr<const identity::DeviceIdentity> identity,
                   InjectedObjects injected, const AgentDeps& deps) {
    const config::Config& c = settings.config;
    // 1-2: what carries over from config.json.
    if (c.input_not_reaching) {
        HLOG_DEBUG(kAgentTarget,
                   "the window's «Управление не доходит» highlight carries over from config.json (controls did not "
                   "reach an administrator's window without the driver)");
    }
    if (c.paused) {
        HLOG_WARN(kAgentTarget,
                  "connections paused on this PC (carried over from config.json: «Приостановить доступ» was pressed "
                  "and not resumed): every session request is refused (paused_on_pc) until the owner presses "
                  "«Возобновить»");
    } else {
        HLOG_DEBUG(kAgentTarget, "connections not paused at start (config.json)");
    }
    // The shared status.
    auto status = std::make_shared<SharedStatus>();
    status->status.paused = c.paused;
    status->status.input_not_reaching = c.input_not_reaching;
    // The game-only policy.
    auto game_access = std::make_shared<SharedGameAccess>();
    game_access->policy = GameOnlyPolicy{c.game, c.game_only, c.game_only_for_guests};
    HLOG_DEBUG("halvern_core::game_access", "game access: the PC's game-only settings at start",
               {"policy", game_only_policy_summary(game_access->policy)});
    // The sessions' shared state.
    auto session_share = std::make_shared<SessionShare>();
    auto server_entry = entry::load_entry(deps.entry_file, c.server_url, base::unix_ms_now(deps.timers->clock()));
    auto live = std::make_shared<LiveRegister>();
    std::string device_id = c.device_id;
    auto shared_settings = std::make_shared<SharedSettings>();
    shared_settings->settings = std::move(settings);
    // 6. The broadcast has no subscriber until the desktop side takes one.
    auto [command_tx, command_rx] = base::rt::unbounded_channel<AgentCommand>();
    auto [event_tx, event_rx] = base::rt::unbounded_channel<SessionEvent>();
    base::rt::Broadcast<OrchestratorEvent> events(64);
    auto made = relay::new_relay(*deps.timers);
    // The goodbye and the session events' sender.
    auto goodbye = std::make_shared<goodbye::Goodbye>(*deps.timers);
    auto shared_events = std::make_shared<base::rt::Sender<SessionEvent>>(event_tx);
    base::rt::Watch<std::shared_ptr<const TrustedView>> trusted_view(std::make_shared<const TrustedView>());
    // The control handle the window side keeps.
    AgentControl control{status,  command_tx, shared_settings, events, game_access, session_share, goodbye,
                         trusted_view.subscribe(), 0,   live};
    auto input_context = std::make_shared<InputContext>();
    input_context->input = injected.input;
    input_context->status = status;
    input_context->settings = shared_settings;
    auto injected_shared = std::make_shared<const InjectedObjects>(std::move(injected));
    made.relay.hold_cap = 256;
    made.relay.handback_wait = std::chrono::seconds(1);
    made.relay.report_window = std::chrono::seconds(60);
    made.relay.down_since = deps.timers->now();
    const base::Instant started = deps.timers->now();
    // The reconnect jitter's seed.
    const std::uint64_t seed = jitter_seed(deps);
    auto teardowns = std::make_shared<RunningTeardowns>();
    Agent agent{
        .settings = shared_settings,
        .device_id = std::move(device_id),
        .identity = std::move(identity),
        .injected = std::move(injected_shared),
        .status = status,
        .trusted_view = std::move(trusted_view),
        .live = live,
        .commands = std::move(command_rx),
        .session_events_tx = std::move(event_tx),
        .session_events = std::move(event_rx),
        .shared_session_events = std::move(shared_events),
        .outbox = std::move(made.outbox),
        .relay_control = std::move(made.control),
        .events = std::move(events),
        .relay = std::move(made.relay),
        .constants = AgentConstants{},
        .link = {},
        .jitter_seed = seed,
        .started = started,
        .live_sessions = {},
        .pending_requests = {},
        .admission_records = {},
        .waiting_sessions = {},
        .waiting_offers = {},
        .waiting_candidates = {},
        .ready_to_start = {},
        .proving_peers = {},
        .game_access = game_access,
        .session_share = session_share,
        .input_context = std::move(input_context),
        .running_teardowns = teardowns,
        .goodbye = goodbye,
        .entry = std::move(server_entry),
        .session_log = nullptr,
        .journal = nullptr,
        .last_bindings = std::nullopt,
        .driver = nullptr,
        .admission = nullptr,
        .key_store = nullptr,
        .keys = {},
        .last_batch_at = std::nullopt,
        .nonce_askers = {},
        .mode_seen = std::nullopt,
        .people_taken = {},
        .keys_denied = false,
        .refusals = {},
        .timers = deps.timers,
        .blocking = deps.blocking,
        .disk = deps.disk,
    };
    agent.live_sessions.jobs = teardowns;
    agent.link.steps = step_watch::make_step_watch(deps.timers->clock());
    return NewAgent{std::move(agent), std::move(control)};
}

void install_neighbours(Agent& agent, SessionDriver* driver, Admission* admission) {
    agent.driver = driver;
    agent.live_sessions.driver = driver;
    agent.admission = admission;
}

void note_orchestrator_end(SessionTable& table, std::string_view why) {
    if (table.ordinary_end) return;
    HLOG_DEBUG(kAgentTarget, "the orchestrator's end is an ordinary one from here", {"why", why},
               {"live", static_cast<std::uint64_t>(table.map.size())});
    table.ordinary_end = std::string(why);
}

void emit_agent_event(Agent& agent, OrchestratorEvent event) {
    if (const auto* started = std::get_if<OrchestratorEvent::SessionStarted>(&event.v)) {
        if (agent.session_log) agent.session_log->session_log_started(started->session_id);
    } else if (const auto* ended = std::get_if<OrchestratorEvent::SessionEnded>(&event.v)) {
        if (agent.session_log) agent.session_log->session_log_ended(ended->session_id, ended->reason);
        if (agent.journal) {
            journal_session_ended(*agent.journal, ended->session_id, ended->reason,
                                  static_cast<std::int64_t>(base::unix_ms_now(agent.clock())));
        }
    }
    if (agent.events.receiver_count() == 0) {
        HLOG_TRACE(kAgentTarget, "agent event: no subscriber", {"event", debug_text(event)});
        return;
    }
    agent.events.send(std::move(event));
}

std::optional<goodbye::GoodbyeHold> read_shared_state(const goodbye::Goodbye& goodbye) { return goodbye.hold(); }

void journal_session_ended(journal::Journal& journal, std::string_view session, std::string_view reason,
                           std::int64_t now_ms) {
    journal::end_session_entry(journal, session, reason, now_ms);
}

LiveRegisterView read_live_register(LiveRegister& live) {
    std::lock_guard lock(live.mutex);
    return LiveRegisterView{live.generation, live.key_ids};
}

std::string_view peer_stage_text(PeerStage stage) {
    switch (stage) {
        case PeerStage::New: return "new";
        case PeerStage::Ice: return "ice";
        case PeerStage::Dtls: return "dtls";
        case PeerStage::Connected: return "connected";
    }
    return "new";
}

std::string_view report_outcome_text(ReportOutcome outcome) {
    switch (outcome) {
        case ReportOutcome::Sent: return "Sent";
        case ReportOutcome::AfterFinal: return "AfterFinal";
        case ReportOutcome::OutboxGone: return "OutboxGone";
    }
    return "Sent";
}

void prune_ended_sessions(RunningTeardowns& jobs, TeardownEntry entry) {
    std::lock_guard lock(jobs.mutex);
    std::erase_if(jobs.entries, [](const TeardownEntry& e) { return e.done->load(std::memory_order_acquire); });
    jobs.entries.push_back(std::move(entry));
}

std::vector<std::string> running_job_labels(RunningTeardowns& jobs) {
    std::lock_guard lock(jobs.mutex);
    std::vector<std::string> labels;
    for (const auto& e : jobs.entries) {
        if (e.done->load(std::memory_order_acquire)) continue;
        labels.push_back(fmt::format("{} ({})", e.info.what, e.info.session == "-" ? e.info.why : e.info.session));
    }
    return labels;
}

}  // namespace halvern::core::agent
