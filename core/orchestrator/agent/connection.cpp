#include "core/orchestrator/agent/connection.hpp"

#include <cstdlib>
#include <cstring>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/base64.hpp"
#include "base/log/log.hpp"
#include "base/random.hpp"
#include "base/runtime/async.hpp"
#include "base/runtime/blocking_pool.hpp"
#include "base/runtime/interval.hpp"
#include "base/runtime/select.hpp"
#include "core/orchestrator/agent/agent.hpp"
#include "core/orchestrator/agent/announce.hpp"
#include "core/orchestrator/agent/bindings.hpp"
#include "core/orchestrator/agent/command.hpp"
#include "core/orchestrator/agent/device_keys.hpp"
#include "core/orchestrator/agent/dispatch.hpp"
#include "core/orchestrator/agent/handshake/challenge.hpp"
#include "core/orchestrator/agent/key_sweep.hpp"
#include "core/orchestrator/agent/link_loss.hpp"
#include "core/orchestrator/agent/log_targets.hpp"
#include "core/orchestrator/agent/loop_turn.hpp"
#include "core/orchestrator/agent/pair_answers.hpp"
#include "core/orchestrator/agent/session_events.hpp"
#include "core/orchestrator/agent/sessions.hpp"
#include "core/orchestrator/goodbye/goodbye.hpp"
#include "core/orchestrator/pairing/code_panel.hpp"
#include "core/orchestrator/relay/relay.hpp"
#include "core/state/agent_text/checks.hpp"
#include "transport/signaling/detail/within.hpp"
#include "transport/signaling/handshake_io.hpp"
#include "transport/signaling/message_log.hpp"
#include "transport/signaling/opening.hpp"
#include "transport/signaling/pump/pump.hpp"
#include "transport/signaling/upgrade_request.hpp"

namespace halvern::core::agent {

namespace rt = base::rt;
namespace sig = transport::signaling;
using sig::ServerToAgent;

namespace {

constexpr std::string_view kSignaling = "halvern_transport_signaling";
constexpr std::uint32_t kProtocol = 1;

// The failure of an attempt before it was served, under "signaling connect".
reconnect::AttemptFailure failed(base::Error error, std::vector<reconnect::TypedFailure> typed = {}) {
    return {std::move(error).context("signaling connect"), std::move(typed)};
}
reconnect::AttemptFailure failed(const sig::HandshakeError& error) {
    if (const auto* silent = std::get_if<sig::HandshakeSilent>(&error)) {
        return failed(base::Error(silent->text()), {*silent});
    }
    return failed(std::get<base::Error>(error));
}

sig::HwIdentity wire_hw(const hw::HwIdentity& hw) { return {hw.hash, hw.vm, hw.parts}; }

// What the handshake yields.
struct AuthenticatedLink {
    std::vector<sig::BindingInfo> bindings;
    std::optional<sig::SocketAddress> peer;
    std::uint16_t status = 101;
    std::uint32_t min_supported_protocol = 0;
    std::uint32_t protocol_version = 0;
    bool nonce_pool = false;
    bool grant_token = false;
    bool party = false;
    bool secure_desktop = false;
    rt::Sender<sig::AgentToServer> outbound;
    rt::Receiver<ServerToAgent> inbound;
    sig::GoodbyeHandle goodbye;
    rt::OneshotReceiver<std::vector<sig::AgentToServer>> hand_back;
    std::shared_ptr<sig::LinkState> health;
};

std::string peer_text(const std::optional<sig::SocketAddress>& peer) {
    return peer ? peer->text() : std::string("-");
}

// The refusing close of a nonce of the wrong length: a close 1008 within the
// send limit, then the socket dropped in every case.
rt::Awaitable<void> refusing_close(sig::ws::WebSocket& socket, base::Duration limit, rt::Timers& timers) {
    const std::string_view reason = handshake::kBadNonceCloseReason;
    auto sent = co_await sig::detail::within(
        timers.after(limit), [&] { return socket.send_close(handshake::kPolicyViolation, reason); },
        [&socket] { socket.close(); });
    if (!sent) {
        HLOG_DEBUG(kSignaling, "signaling: the refusing close did not finish within the limit; the socket is dropped",
                   {"reason", reason}, {"limit_ms", base::whole_ms(limit)});
    } else if (!*sent) {
        HLOG_DEBUG(kSignaling, "signaling: the refusing close was not written; the socket is dropped",
                   {"reason", reason}, {"error", sent->error().text()});
    } else {
        HLOG_DEBUG(kSignaling, "signaling: refused the handshake with a close", {"reason", reason});
    }
    socket.close();
}

std::string_view flag_text(std::string_view flag, bool on) {
    if (flag == "nonce_pool") {
        return on ? "the server keeps a nonce pool; session_nonces go on this connection"
                  : "no nonce pool (a server older than device keys); no session_nonces";
    }
    if (flag == "grant_token") {
        return on ? "the server takes the grant token; grant_token goes on this connection"
                  : "the server does not take the grant token (an older one); none sent";
    }
    if (flag == "party") {
        return on ? "the server takes the party messages; party_ack and party_state go on this connection"
                  : "the server does not take the party messages (an older one); none sent";
    }
    return on ? "the server takes the secure-desktop messages; secure_desktop_ongoing and the secure_desktop_ended "
                "events go on this connection"
              : "the server does not take the secure-desktop messages (an older one); none sent, and a finished "
                "episode's event is dropped rather than sent to it";
}

// The opening and the handshake, up to the pump's start.
rt::Awaitable<std::expected<AuthenticatedLink, reconnect::AttemptFailure>> open_and_authenticate(
    Agent& agent, const SignalingWay& way) {
    using Out = std::expected<AuthenticatedLink, reconnect::AttemptFailure>;
    rt::Timers& timers = *agent.timers;
    const auto limits = link_limits(agent);

    HLOG_INFO(kAgentTarget, fmt::format("connecting to {} as device {}", way.url, agent.device_id),
              {"endpoint", entry::way_text(way.endpoint)}, {"why", way.why});

    auto request = sig::build_upgrade_request(way.url, agent.link.user_agent);
    if (!request) co_return Out(std::unexpect, failed(std::move(request.error())));
    const base::Instant started = timers.now();
    if (!agent.blocking) co_return Out(std::unexpect, failed(base::Error("no blocking pool for the name lookup")));
    const sig::OpeningEnv env{timers, *agent.blocking,
                              agent.link.resolver ? *agent.link.resolver : sig::system_resolver(), agent.link.trust};
    auto opened = co_await sig::open_signaling_connection(*request, limits, way.url, env);
    if (!opened) {
        base::Error error(opened.error().text());
        co_return Out(std::unexpect, failed(std::move(error), {opened.error()}));
    }
    sig::ws::WebSocket socket = std::move(opened->socket);
    const auto elapsed = [&] { return base::whole_ms(timers.now() - started); };
    HLOG_DEBUG(kSignaling, "signaling websocket open; starting the handshake", {"url", way.url},
               {"status", opened->status}, {"peer", peer_text(opened->peer)}, {"elapsed_ms", elapsed()});
    std::uint32_t frames = 0;

    // agent_hello
    sig::AgentToServer::AgentHello hello;
    hello.protocol_version = kProtocol;
    hello.device_id = agent.device_id;
    hello.pubkey = base::base64_encode(agent.identity->public_key());
    hello.build = agent.link.hello.build;
    hello.boot_id = agent.link.hello.boot_id;
    hello.last_exit = agent.link.hello.last_exit;
    hello.hw = agent.link.hello.hw;
    const auto& h = agent.link.hello;
    // A named message: g++ 12 destroys an aggregate temporary of a co_await
    // expression twice.
    const sig::AgentToServer hello_message{std::move(hello)};
    if (auto w = co_await sig::write_handshake_message(socket, hello_message, limits.send, timers); !w) {
        co_return Out(std::unexpect, failed(std::move(w.error())));
    }
    HLOG_DEBUG(kSignaling, "agent_hello sent", {"device_id", agent.device_id}, {"protocol", kProtocol},
               {"build", h.build ? h.build->version : std::string("-")},
               {"boot_id", h.boot_id.value_or("-")},
               {"last_exit", h.last_exit ? std::string(sig::wire_text(h.last_exit->kind)) : std::string("-")},
               {"last_exit_at", h.last_exit ? h.last_exit->at.value_or(0) : 0},
               {"hw_parts", h.hw ? h.hw->parts : 0}, {"hw_vm", h.hw ? h.hw->vm : false});

    // The next message of the handshake, or the failure it makes.
    auto expect = [&](std::string_view awaiting) -> rt::Awaitable<std::expected<ServerToAgent, reconnect::AttemptFailure>> {
        using R = std::expected<ServerToAgent, reconnect::AttemptFailure>;
        auto read = co_await sig::read_handshake_message(socket, awaiting, frames, limits.handshake_silence, timers);
        if (!read) co_return R(std::unexpect, failed(read.error()));
        if (!*read) {
            co_return R(std::unexpect,
                        failed(base::Error(fmt::format("expected {}, the backend closed the connection", awaiting))));
        }
        ServerToAgent& message = **read;
        if (const auto* e = std::get_if<ServerToAgent::Error>(&message.v)) {
            auto refused = sig::on_handshake_error(e->code, e->message, std::string(awaiting));
            base::Error error(refused.text());
            co_return R(std::unexpect, failed(std::move(error), {std::move(refused)}));
        }
        const bool wanted = awaiting == "challenge" ? message.is<ServerToAgent::Challenge>()
                                                    : message.is<ServerToAgent::AgentReady>();
        if (!wanted) {
            co_return R(std::unexpect, failed(base::Error(fmt::format("expected {}, got {}", awaiting, message.kind()))));
        }
        co_return std::move(message);
    };

    // challenge
    auto challenge = co_await expect("challenge");
    if (!challenge) co_return Out(std::unexpect, std::move(challenge.error()));
    auto nonce = handshake::read_challenge_nonce(challenge->as<ServerToAgent::Challenge>().nonce);
    if (auto* bad = std::get_if<handshake::NonceUndecodable>(&nonce)) {
        co_return Out(std::unexpect, failed(std::move(bad->error)));
    }
    if (auto* wrong = std::get_if<handshake::NonceWrongLength>(&nonce)) {
        co_await refusing_close(socket, limits.send, timers);
        co_return Out(std::unexpect, failed(std::move(wrong->error)));
    }

    // agent_auth
    auto signature = handshake::sign_challenge(*agent.identity, std::get<handshake::ChallengeNonce>(nonce));
    if (!signature) co_return Out(std::unexpect, failed(std::move(signature.error())));
    const sig::AgentToServer auth{sig::AgentToServer::AgentAuth{std::move(*signature)}};
    if (auto w = co_await sig::write_handshake_message(socket, auth, limits.send, timers); !w) {
        co_return Out(std::unexpect, failed(std::move(w.error())));
    }
    HLOG_DEBUG(kSignaling, "challenge signed behind the domain prefix; agent_auth sent",
               {"nonce_bytes", handshake::kChallengeNonceBytes}, {"message_bytes", handshake::kChallengeMessageBytes});

    // agent_ready
    auto ready_message = co_await expect("agent_ready");
    if (!ready_message) co_return Out(std::unexpect, std::move(ready_message.error()));
    auto& ready = std::get<ServerToAgent::AgentReady>(ready_message->v);
    HLOG_INFO(kSignaling,
              fmt::format("backend speaks protocol {}..{}, this build speaks {}", ready.min_supported_protocol,
                          ready.protocol_version, kProtocol),
              {"min_supported_protocol", ready.min_supported_protocol}, {"protocol_version", ready.protocol_version});
    // Only reported: the agent never refuses on the window.
    if (ready.min_supported_protocol > kProtocol || ready.protocol_version == 0) {
        HLOG_WARN(kSignaling, "this build's protocol is outside the backend's window", {"ours", kProtocol},
                  {"min_supported_protocol", ready.min_supported_protocol},
                  {"protocol_version", ready.protocol_version});
    }
    const bool nonce_pool = ready.nonce_pool.value_or(false);
    const bool grant_token = ready.grant_token.value_or(false);
    const bool party = ready.party.value_or(false);
    const bool secure_desktop = ready.secure_desktop.value_or(false);
    HLOG_DEBUG(kSignaling, fmt::format("agent_ready: {}", flag_text("nonce_pool", nonce_pool)),
               {"nonce_pool", nonce_pool});
    HLOG_DEBUG(kSignaling, fmt::format("agent_ready: {}", flag_text("grant_token", grant_token)),
               {"grant_token", grant_token});
    HLOG_DEBUG(kSignaling, fmt::format("agent_ready: {}", flag_text("party", party)), {"party", party});
    HLOG_DEBUG(kSignaling, fmt::format("agent_ready: {}", flag_text("secure_desktop", secure_desktop)),
               {"secure_desktop", secure_desktop});
    HLOG_DEBUG(kSignaling, "signaling handshake complete", {"bindings", ready.bindings.size()}, {"frames", frames},
               {"elapsed_ms", elapsed()});

    // The pump.
    auto [out_tx, out_rx] = rt::unbounded_channel<sig::AgentToServer>();
    auto [in_tx, in_rx] = rt::unbounded_channel<ServerToAgent>();
    auto [ask_tx, ask_rx] = rt::unbounded_channel<sig::GoodbyeAsk>();
    auto [back_tx, back_rx] = rt::oneshot<std::vector<sig::AgentToServer>>();
    auto health = sig::new_link_state(limits.silence_long, timers.now());
    AuthenticatedLink link{.bindings = std::move(ready.bindings),
                           .peer = opened->peer,
                           .status = opened->status,
                           .min_supported_protocol = ready.min_supported_protocol,
                           .protocol_version = ready.protocol_version,
                           .nonce_pool = nonce_pool,
                           .grant_token = grant_token,
                           .party = party,
                           .secure_desktop = secure_desktop,
                           .outbound = std::move(out_tx),
                           .inbound = std::move(in_rx),
                           .goodbye = sig::GoodbyeHandle{std::move(ask_tx)},
                           .hand_back = std::move(back_rx),
                           .health = health};
    sig::PumpInputs inputs{std::move(socket), limits,          health,              std::move(out_rx),
                           std::move(ask_rx), std::move(in_tx), std::move(back_tx), &timers,
                           agent.link.select_seed};
    (void)sig::spawn_signaling_pump(co_await boost::asio::this_coro::executor, std::move(inputs));
    co_return std::move(link);
}

std::string refusal_code(const Refusal& refusal) {
    if (const auto* f = std::get_if<Refusal::Fatal>(&refusal.v)) return f->code;
    return "replaced";
}

// The default of `apply_agent_ready_bindings`: the status marked connected,
// the bindings kept, the refusal it showed taken out.
// The set-up of an authenticated link; none: go on serving it.
rt::Awaitable<std::optional<ConnectionOutcome>> set_up_link(Agent& agent, const SignalingWay& way,
                                                           AuthenticatedLink& link, std::uint64_t id) {
    auto installed = goodbye::install_goodbye_handle(*agent.goodbye, id, link.goodbye);
    if (installed.held) {
        auto handle = link.goodbye;
        auto& timers = *agent.timers;
        const auto reason = installed.reason;
        const bool failure = installed.failure;
        auto job = [handle, id, reason, failure, &timers] {
            return goodbye::say_goodbye_on_held_connection(handle, id, reason, timers, failure);
        };
        auto said = co_await rt::spawn_blocking(*agent.blocking, "goodbye-held-link", std::move(job));
        if (!said) {
            HLOG_ERROR(kAgentTarget,
                       fmt::format("goodbye on a connection made during the hold: the thread that waited for it "
                                   "failed ({})",
                                   said.error().display()),
                       {"link", id});
        }
        co_return ConnectionOutcome{ConnectionOutcome::NotServed{sig::LinkEnd{}}};
    }

    // The entry learns only from a connection through its RU alternative.
    if (way.endpoint == entry::Way::Ru && agent.entry && agent.entry->ru()) entry::note_ru_authenticated(*agent.entry);

    key_connection_ready(agent, link.nonce_pool, link.grant_token, link.party);
    agent.link.secure_desktop = link.secure_desktop;
    HLOG_DEBUG(kAgentTarget,
               fmt::format("secure desktop: this connection {} secure_desktop_ongoing and secure_desktop_ended",
                           link.secure_desktop ? "takes" : "does not take"),
               {"secure_desktop", link.secure_desktop}, {"watching", agent.link.watcher != nullptr});
    HLOG_DEBUG(kAgentTarget, fmt::format("party: this connection {} the party messages", link.party ? "takes" : "does not take"),
               {"party", link.party});

    const Outbox outbox = agent.outbox;
    std::optional<Refusal> was = apply_agent_ready_bindings(agent, link.bindings, outbox);
    std::optional<std::string> was_code;
    if (was) was_code = refusal_code(*was);
    else if (agent.link.last_refusal_logged) was_code = std::string(agent.link.last_refusal_logged->code_text());
    if (was_code && *was_code == "device_blocked") {
        HLOG_INFO(kAgentTarget, "device_blocked lifted: the backend accepts this PC again (an admin lifted the block); serving as before",
                  {"was", *was_code});
    } else if (was_code) {
        HLOG_INFO(kAgentTarget, "the backend accepts this agent again after refusing it", {"was", *was_code});
    }
    agent.link.last_refusal_logged.reset();

    HLOG_INFO(kAgentTarget, fmt::format("authenticated; {} binding(s)", link.bindings.size()),
              {"endpoint", entry::way_text(way.endpoint)}, {"peer", peer_text(link.peer)});
    emit_agent_event(agent, OrchestratorEvent{OrchestratorEvent::SignalingConnected{link.bindings.size()}});

    if (agent.link.calibration) {
        HLOG_WARN(kAgentTarget,
                  "CALIBRATION MODE: the quality ladder is disabled and the operating point is swept on a script. "
                  "Per-frame logging is on. Unset HALVERN_CALIBRATE for normal use.",
                  {"points", 24}, {"seconds", 192});
    }

    agent.link.health = link.health;
    agent.link.current = id;
    relay::RelayLink relay_link{link.outbound, id, std::move(link.hand_back)};
    if (!agent.relay_control.try_send(relay::RelayControl{relay::LinkUp{std::move(relay_link)}})) {
        HLOG_ERROR(kAgentTarget, "the signaling relay has stopped: nothing can reach the backend; the agent stops",
                   {"link", id});
        goodbye::retire_goodbye_handle(*agent.goodbye, id);
        agent.link.health.reset();
        co_return ConnectionOutcome{ConnectionOutcome::RelayStopped{}};
    }
    HLOG_DEBUG(kAgentTarget, "signaling link handed to the relay", {"link", id});
    co_return std::nullopt;
}

// The serving loop's sources.
struct PairingTick {};
struct Rotation {};
struct Refill {};
struct EventQueued {};
struct EventTick {};
struct FromServer {
    std::optional<ServerToAgent> message;
};
struct FromOwner {
    std::optional<AgentCommand> command;
};
struct FromSession {
    std::optional<SessionEvent> event;
};
using Input = std::variant<PairingTick, Rotation, Refill, EventQueued, EventTick, FromServer, FromOwner, FromSession>;

std::string_view session_signal_kind(const SessionEvent& event) {
    return std::visit(
        [](const auto& e) -> std::string_view {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, SessionEvent::Connected>) return "connected";
            else if constexpr (std::is_same_v<T, SessionEvent::PeerEnded>) return "closed";
            else if constexpr (std::is_same_v<T, SessionEvent::PipelineFailure>) return "pipeline_failed";
            else if constexpr (std::is_same_v<T, SessionEvent::PeerProven>) return "proven";
            else return e.result ? e.result->kind_name() : std::string_view("trusted_lost");
        },
        event.v);
}

std::optional<std::string> session_signal_session(const SessionEvent& event) {
    return std::visit(
        [](const auto& e) -> std::optional<std::string> {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, SessionEvent::TrustedJobDone>) return std::nullopt;
            else return e.session;
        },
        event.v);
}

// The agent-event queue's view of the current link.
agent_events::ConnectionHealth health_of(const sig::LinkState& state) {
    agent_events::ConnectionHealth h;
    h.up = state.live.load();
    h.last_heard = state.started_at + std::chrono::milliseconds(state.last_heard_ms.load());
    h.silence_limit = std::chrono::milliseconds(state.silence_limit_ms.load());
    return h;
}

class EventSender {
public:
    EventSender(Agent& agent, std::uint64_t link)
        : agent_(agent),
          link_(link),
          outbound_([outbox = agent.outbox](std::string body) {
              return relay::send_or_hold(outbox, sig::AgentToServer{sig::AgentToServer::AgentEvent{std::move(body)}});
          }) {}

    agent_events::SendTarget target() {
        agent_events::SendTarget t;
        t.link = link_;
        if (agent_.link.health) {
            health_ = health_of(*agent_.link.health);
            t.health = &health_;
        }
        t.server_takes_secure_desktop = agent_.link.secure_desktop;
        t.outbound = &outbound_;
        return t;
    }
    void send(std::string_view why) {
        if (agent_.link.events) agent_events::send_agent_events(agent_.link.events.get(), target(), why);
    }
    void tick() {
        if (!agent_.link.health) {
            HLOG_DEBUG(kAgentTarget, "agent events: no word on the connection's health; nothing confirmed this tick",
                       {"link", link_});
            send("tick");
            return;
        }
        if (agent_.link.events) agent_events::confirm_agent_event_deliveries(agent_.link.events.get(), target());
    }

private:
    Agent& agent_;
    std::uint64_t link_;
    agent_events::ConnectionHealth health_;
    agent_events::RelayOutbound outbound_;
};

void pairing_code_retry(Agent& agent, const Outbox& outbox) {
    bool ask = false;
    {
        std::lock_guard lock(agent.status->mutex);
        auto& p = agent.status->status.pairing;
        if (!p.retry && p.retry_refusals == 0) return;
        if (p.panel != pairing::PanelState::Open || p.code) {
            // The count goes with the retry: the next refusal of a fresh panel waits the first delay again.
            HLOG_DEBUG(kAgentTarget, "pairing code retry dropped: no panel waits for a code any more",
                       {"panel", panel_name(p.panel)}, {"has_code", p.code.has_value()},
                       {"refusals", p.retry ? p.retry->refusals : p.retry_refusals});
            p.retry.reset();
            p.retry_refusals = 0;
            return;
        }
        if (!p.retry) return;
        const auto now = agent.timers->now();
        if (now >= p.retry->due && agent.status->status.connected) {
            HLOG_INFO(kAgentTarget, "pairing code refused before: asking the backend again",
                      {"refusals", p.retry->refusals}, {"late_ms", base::whole_ms(now - p.retry->due)});
            p.retry.reset();
            ask = true;
        }
    }
    if (ask) (void)relay::send_or_hold(outbox, sig::AgentToServer{sig::AgentToServer::RequestPairing{}});
}

std::uint64_t fresh_seed() {
    std::array<std::uint8_t, 8> bytes{};
    std::uint64_t seed = 0x9e3779b97f4a7c15ull;
    if (base::system_random().fill(bytes)) std::memcpy(&seed, bytes.data(), bytes.size());
    return seed;
}

}  // namespace

rt::Awaitable<void> start_admitted_session(Agent& agent, const std::string& session) {
    auto offer = agent.waiting_offers.extract(session);
    if (offer.empty()) {
        HLOG_DEBUG(kAgentTarget, "device keys: an admitted session is gone before its start", {"session", session});
        co_return;
    }
    auto held = agent.waiting_candidates.extract(session);
    const std::size_t waiting = held.empty() ? 0 : held.mapped().kept.size();
    bool paused = false;
    {
        std::lock_guard lock(agent.status->mutex);
        paused = agent.status->status.paused;
    }
    if (!agent.pending_requests.contains(session) || paused || !agent.driver) {
        HLOG_DEBUG(kAgentTarget,
                   "device keys: an admitted session's request is gone or paused; not started (its waiting "
                   "candidates dropped)",
                   {"session", session}, {"candidates", waiting});
        co_return;
    }
    adopt_key_identity(agent, session);
    co_await agent.driver->answer_offer(agent, session, std::move(offer.mapped()));
    if (held.empty()) co_return;
    // Its peer is live, or answered and still proving itself.
    transport::webrtc::SignalQueueHandle* signals = nullptr;
    if (auto live = agent.live_sessions.map.find(session); live != agent.live_sessions.map.end() && live->second.signals) {
        signals = &*live->second.signals;
    } else if (auto proving = agent.proving_peers.find(session);
               proving != agent.proving_peers.end() && proving->second.signals) {
        signals = &*proving->second.signals;
    }
    if (signals == nullptr) {
        HLOG_DEBUG(kAgentTarget, "device keys: the admitted session did not start; its waiting candidates dropped",
                   {"session", session}, {"candidates", waiting});
        co_return;
    }
    std::uint64_t refused = 0;
    for (auto& candidate : held.mapped().kept) {
        if (transport::webrtc::forward_viewer_signal(*signals, session, transport::webrtc::ViewerSignal{std::move(candidate)})) ++refused;
    }
    HLOG_DEBUG(kAgentTarget, "device keys: candidates that came while the offer waited for its write, to the peer",
               {"session", session}, {"replayed", waiting}, {"refused", refused},
               {"dropped", held.mapped().dropped_over_cap});
}

sig::SignalingLimits link_limits(const Agent& agent) {
    const auto& l = agent.constants.link_limits;
    return sig::SignalingLimits{l[0], l[1], l[2], l[3], l[4], l[5], l[6]};
}

base::Duration server_message_patience(const Agent& agent, const ServerToAgent& message) {
    if (const auto* sdp = std::get_if<ServerToAgent::Sdp>(&message.v); sdp && sdp->sdp_type == sig::SdpType::Offer) {
        return agent.constants.answer_limit + std::chrono::seconds(5);
    }
    return {};
}

// The two vocabularies of a secure desktop's kind name the same three.
sig::SecureDesktopKind wire_kind(secure_desktop::SecureDesktopKind kind) {
    switch (kind) {
        case secure_desktop::SecureDesktopKind::Uac: return sig::SecureDesktopKind::Uac;
        case secure_desktop::SecureDesktopKind::Lock: return sig::SecureDesktopKind::Lock;
        case secure_desktop::SecureDesktopKind::Other: break;
    }
    return sig::SecureDesktopKind::Other;
}

void secure_desktop_turn(Agent& agent, const Outbox& outbox) {
    auto* watch = agent.link.watcher;
    if (!watch) return;
    std::vector<std::string> live;
    // The live-session table's own order.
    for (const auto& [id, session] : agent.live_sessions.map) live.push_back(id);
    std::optional<sig::AgentToServer> ongoing;
    std::uint64_t lasted_ms = 0;
    {
        std::lock_guard lock(watch->mutex);
        watch->live_sessions = live;
        if (!watch->episode || live.empty()) return;
        auto& episode = *watch->episode;
        const auto lasted = agent.timers->now() - episode.started;
        lasted_ms = base::whole_ms(lasted);
        if (!episode.session) {
            episode.session = live.front();
            HLOG_DEBUG(kAgentTarget,
                       "secure desktop: a session became live during the episode; the episode is told with it",
                       {"session", live.front()}, {"for_ms", lasted_ms});
        }
        if (agent.link.secure_desktop && !episode.owner_cue && lasted >= std::chrono::seconds(10)) {
            episode.owner_cue = true;
            ongoing = sig::AgentToServer{
                sig::AgentToServer::SecureDesktopOngoing{live.front(), wire_kind(episode.current), episode.started_at}};
        }
    }
    if (!ongoing) return;
    const auto& message = ongoing->as<sig::AgentToServer::SecureDesktopOngoing>();
    const std::string session = message.session_id;
    const auto kind = sig::wire_text(message.desktop);
    const bool handed = relay::send_or_hold(outbox, std::move(*ongoing));
    HLOG_INFO(kAgentTarget,
              "secure desktop: the episode has lasted past the owner's cue during this session; secure_desktop_ongoing "
              "sent (the server tells the owner for a UAC prompt)",
              {"session", session}, {"kind", kind}, {"lasted_ms", lasted_ms}, {"handed", handed});
}

void pairing_tick(Agent& agent, const Outbox& outbox) {
    const auto now = agent.timers->now();
    std::optional<std::string> closed;
    {
        std::lock_guard lock(agent.status->mutex);
        closed = pairing::expire_pairing_request(agent.status->status.pairing, now,
                                                 base::unix_ms_now(agent.clock()));
    }
    if (closed) forget_pairing_request(agent, *closed);
    if (agent.admission) agent.admission->trusted_tick(now);
    end_unbound_people(agent, outbox, "the pairing tick");
    answer_without_key(agent, now, outbox);
    agent.pair_answers.approvals.forget_pc_allow(now);
    expire_session_request(agent, now, outbox);
}

void start_fingerprint_read(Agent& agent, const rt::Executor& executor) {
    auto& f = agent.link.fingerprint;
    if (f.reading || f.settled || !agent.blocking) return;
    HLOG_DEBUG(kAgentTarget, "hw: reading the fingerprint on a blocking thread");
    f.began = agent.timers->now();
    auto read = [read = agent.link.read_fingerprint, finished = f.finished] {
        auto value = read();
        finished->store(true);
        return value;
    };
    // Started on the pool at once; the connections join it.
    f.reading.emplace(rt::spawn(executor, "hw-fingerprint",
                                rt::spawn_blocking(*agent.blocking, "hw-fingerprint", std::move(read))));
}

rt::Awaitable<void> await_fingerprint(Agent& agent) {
    auto& f = agent.link.fingerprint;
    if (!f.reading || f.settled) co_return;
    auto& timers = *agent.timers;
    const auto end = rt::saturating_add(f.began, agent.constants.fingerprint_wait);
    auto got = f.reading->try_join();
    if (!got && f.finished->load()) got = co_await f.reading->join();
    if (!got) got = co_await f.reading->join(timers.at(std::max(end, timers.now())));
    if (!got->has_value() && got->error().code() == std::errc::timed_out) {
        HLOG_DEBUG(kAgentTarget,
                   "hw: the fingerprint is not read yet: this hello goes without it, a later one carries it",
                   {"waited_ms", base::whole_ms(timers.now() - f.began)}, {"limit_ms", base::whole_ms(agent.constants.fingerprint_wait)});
        co_return;
    }
    f.settled = true;
    f.reading.reset();
    // The task's own failure, or the job's on its thread.
    std::optional<base::Error> thread_error;
    std::optional<hw::HwIdentity> identity;
    if (!*got) thread_error = got->error();
    else if (!**got) thread_error = (**got).error();
    else identity = ***got;
    if (thread_error) {
        HLOG_WARN(kAgentTarget,
                  fmt::format("hw: the thread reading the fingerprint failed ({}): every hello goes without it",
                              thread_error->display()));
        co_return;
    }
    if (identity) agent.link.hello.hw = wire_hw(*identity);
    HLOG_DEBUG(kAgentTarget,
               fmt::format("hw: the fingerprint is read; every hello from now on {}",
                           identity ? "carries it" : "goes without it (no part of the PC could be read)"),
               {"parts", identity ? identity->parts : 0}, {"vm", identity ? identity->vm : false},
               {"took_ms", base::whole_ms(timers.now() - f.began)});
}

rt::Awaitable<ConnectionOutcome> serve_connection(Agent& agent, const SignalingWay& way,
                                                  rt::Receiver<AgentCommand>& commands,
                                                  rt::Receiver<SessionEvent>& events) {
    co_await await_fingerprint(agent);
    auto authenticated = co_await open_and_authenticate(agent, way);
    if (!authenticated) co_return ConnectionOutcome{ConnectionOutcome::Failed{std::move(authenticated.error())}};
    AuthenticatedLink& link = *authenticated;

    const std::uint64_t id = ++agent.link.counter;
    if (auto ended = co_await set_up_link(agent, way, link, id)) co_return std::move(*ended);

    // Serving.
    const Outbox outbox = agent.outbox;
    auto& timers = *agent.timers;
    EventSender sender(agent, id);
    announce_after_reconnect(agent, id, outbox);
    sender.send("connected");
    send_nonce_batch(agent, outbox, "connected");
    bool wants_code = false;
    {
        std::lock_guard lock(agent.status->mutex);
        wants_code = pairing::pairing_panel_on_connect(agent.status->status.pairing, id);
    }
    if (wants_code) (void)relay::send_or_hold(outbox, sig::AgentToServer{sig::AgentToServer::RequestPairing{}});
    {
        std::lock_guard lock(agent.status->mutex);
        pairing::keep_pair_request(agent.status->status.pairing, timers.now(), id);
    }

    const auto start = timers.now();
    rt::Interval pairing(timers, std::chrono::milliseconds(500), start);
    rt::Interval event_tick(timers, std::chrono::seconds(5), start);
    rt::Interval rotation(timers, std::chrono::seconds(60));
    rt::Notify no_queue;
    rt::Receiver<rt::Notify::Wake>& queued = agent.link.events ? agent.link.events->wake.receiver() : no_queue.receiver();
    base::SeededRandom draw(agent.link.select_seed ? agent.link.select_seed : fresh_seed());

    std::optional<ConnectionOutcome> outcome;
    while (!outcome) {
        // The turn's upkeep.
        run_loop_turn(agent);
        if (!agent.ready_to_start.empty()) {
            auto ready = std::exchange(agent.ready_to_start, {});
            for (const auto& session : ready) co_await start_admitted_session(agent, session);
            run_loop_turn(agent);
        }
        if (agent.admission) agent.admission->sessions_changed(agent.admission->count_unknown_sessions());
        secure_desktop_turn(agent, outbox);

        const auto refill_at = agent.keys.refill_due_at;
        const std::size_t first = static_cast<std::size_t>(draw.next_u64() % 8);
        Input input = co_await rt::select_from<Input>(
            first, rt::on(pairing, [](base::Instant) -> Input { return PairingTick{}; }),
            rt::on(rotation, [](base::Instant) -> Input { return Rotation{}; }),
            rt::when(refill_at.has_value(),
                     rt::on(refill_at ? timers.at(*refill_at) : rt::Deadline::never(),
                            [](base::Instant) -> Input { return Refill{}; })),
            rt::on(queued, [](std::optional<rt::Notify::Wake>) -> Input { return EventQueued{}; }),
            rt::when(agent.link.events != nullptr, rt::on(event_tick, [](base::Instant) -> Input { return EventTick{}; })),
            rt::on(link.inbound, [](std::optional<ServerToAgent> m) -> Input { return FromServer{std::move(m)}; }),
            rt::on(commands, [](std::optional<AgentCommand> c) -> Input { return FromOwner{std::move(c)}; }),
            rt::when(!events.is_closed(),
                     rt::on(events, [](std::optional<SessionEvent> e) -> Input { return FromSession{std::move(e)}; })));

        if (std::holds_alternative<PairingTick>(input)) {
            auto step = step_watch::step_begin(agent.link.steps, "pairing_tick", "-");
            pairing_tick(agent, outbox);
            pairing_code_retry(agent, outbox);
        } else if (std::holds_alternative<Rotation>(input)) {
            auto step = step_watch::step_begin(agent.link.steps, "nonce_batch", "rotate");
            send_nonce_batch(agent, outbox, "rotate");
        } else if (std::holds_alternative<Refill>(input)) {
            auto step = step_watch::step_begin(agent.link.steps, "nonce_batch", "deferred");
            send_nonce_batch(agent, outbox, "deferred refill");
        } else if (std::holds_alternative<EventQueued>(input)) {
            auto step = step_watch::step_begin(agent.link.steps, "agent_events", "queued");
            sender.send("queued");
        } else if (std::holds_alternative<EventTick>(input)) {
            auto step = step_watch::step_begin(agent.link.steps, "agent_events", "tick");
            sender.tick();
        } else if (auto* server = std::get_if<FromServer>(&input)) {
            if (!server->message) {
                if (auto hold = agent.goodbye->hold()) {
                    HLOG_INFO(kAgentTarget,
                              "the connection closed after this agent's goodbye; live sessions carry on while the "
                              "process does (their media is peer-to-peer)",
                              {"live", agent.live_sessions.map.size()},
                              {"reason", sig::leaving_text(hold->reason, hold->failure)});
                } else {
                    HLOG_INFO(kAgentTarget,
                              "backend closed the connection; live sessions carry on (their media is peer-to-peer) "
                              "and are re-announced on the next one",
                              {"live", agent.live_sessions.map.size()});
                }
                outcome = ConnectionOutcome{ConnectionOutcome::Ended{}};
                break;
            }
            ServerToAgent& message = *server->message;
            std::optional<std::string_view> session = message.session();
            auto step = step_watch::step_begin(agent.link.steps, "server_message", message.kind(), session,
                                               server_message_patience(agent, message));
            if (const auto* e = std::get_if<ServerToAgent::Error>(&message.v);
                e && reconnect::classify_error_code(e->code) == reconnect::ErrorCodeClass::Fatal) {
                sig::log_signaling_message("in", message.kind(), session);
                HLOG_DEBUG(kAgentTarget,
                           "fatal error frame on the live connection: this connection is over; live sessions carry "
                           "on (their media is peer-to-peer)",
                           {"code", e->code}, {"message", e->message.value_or("-")},
                           {"live", agent.live_sessions.map.size()});
                outcome = ConnectionOutcome{ConnectionOutcome::Refused{e->code, e->message}};
                break;
            }
            co_await dispatch_server_message(agent, outbox, std::move(message));
        } else if (auto* owner = std::get_if<FromOwner>(&input)) {
            if (!owner->command) {
                HLOG_INFO(kAgentTarget, "command channel closed: the agent stops");
                outcome = ConnectionOutcome{ConnectionOutcome::CommandsClosed{}};
                break;
            }
            auto step = step_watch::step_begin(agent.link.steps, "command", owner->command->step_name());
            co_await handle_agent_command(agent, outbox, std::move(*owner->command));
        } else if (auto* signal = std::get_if<FromSession>(&input)) {
            if (!signal->event) continue;  // the agent keeps a sender: never closes while it lives
            auto session = session_signal_session(*signal->event);
            auto step = step_watch::step_begin(agent.link.steps, "session_signal", session_signal_kind(*signal->event),
                                               session ? std::optional<std::string_view>(*session) : std::nullopt);
            co_await handle_session_event(agent, std::move(*signal->event), outbox);
        }
    }

    // The end of the connection, in its order.
    link.inbound.close();
    forget_binding_list(agent);
    auto health = std::exchange(agent.link.health, nullptr);
    key_connection_ended(agent);
    agent.link.secure_desktop = false;
    goodbye::retire_goodbye_handle(*agent.goodbye, id);
    if (agent.link.events) agent_events::requeue_unconfirmed_agent_events(*agent.link.events, id);
    if (!agent.relay_control.try_send(relay::RelayControl{relay::LinkDown{id}})) {
        HLOG_DEBUG(kAgentTarget, "the signaling relay is gone; nothing to retire the link in", {"link", id});
    }
    if (auto* ended = std::get_if<ConnectionOutcome::Ended>(&outcome->v)) {
        // The pump fills the end once it has stopped; the channel closes
        // only after that, so it is there now.
        if (auto end = sig::read_link_state(*link.health)) ended->link = *end;
    }
    co_return std::move(*outcome);
}

}  // namespace halvern::core::agent
