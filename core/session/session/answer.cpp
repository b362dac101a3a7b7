#include "core/session/session/answer.hpp"

#include "base/log/log.hpp"
#include "base/runtime/in_place.hpp"
#include "base/runtime/oneshot.hpp"
#include "base/runtime/select.hpp"
#include "base/runtime/task.hpp"
#include "core/orchestrator/relay/relay.hpp"
#include "core/session/session/start.hpp"
#include "transport/udp/udp_socket.hpp"

namespace halvern::core::session {

namespace {

using transport::signaling::AgentToServer;

struct BuiltPeer {
    PeerHandle handle;
    std::size_t answer_bytes = 0;
};

// Binds, wraps and builds; the error as the warning line shows it.
base::rt::Awaitable<base::Result<PeerHandle>> build_peer(const PeerStarter& start_peer, std::string offer,
                                                         PeerOptions options, std::vector<std::string> urls,
                                                         base::Duration limit, base::rt::Timers& timers) {
    auto here = base::rt::runtime_here();
    if (!here) co_return base::fail(base::Error("no runtime on this thread").context("bind udp socket"));
    auto bound = transport::udp::UdpSocket::bind(
        here->executor, pelago::ice::SocketAddr{pelago::ice::IpAddr::v4(0u), 0});
    if (!bound) co_return base::fail(std::move(bound.error()).context("bind udp socket"));
    auto local = bound->local_addr();
    if (!local) co_return base::fail(std::move(local.error()));
    const std::uint16_t port = local->port;
    const bool shaped = options.link_shaper != nullptr;
    auto socket = transport::socket::make_peer_socket(std::move(*bound), options.link_shaper);
    if (!socket) {
        if (shaped) co_return base::fail(std::move(socket.error()).context("wrap the socket in the link shaper"));
        co_return base::fail(std::move(socket.error()));
    }

    // The set-up runs as a task of its own so that its wait is bounded; a
    // peer that comes after the limit is told to close.
    auto [reply, answer] = base::rt::oneshot<base::Result<PeerHandle>>();
    (void)base::rt::spawn(here->executor, "peer-setup",
                    [](PeerStarter start, std::string o, PeerOptions opts, std::vector<std::string> u,
                       transport::socket::PeerSocket s, std::uint16_t p,
                       base::rt::OneshotSender<base::Result<PeerHandle>> out) -> base::rt::Awaitable<void> {
                        auto built = co_await start(std::move(o), std::move(opts), std::move(u), std::move(s), p);
                        if (auto late = out.send(std::move(built)); !late && late.error().has_value()) {
                            late.error()->close->send(true);
                        }
                    }(start_peer, std::move(offer), std::move(options), std::move(urls), std::move(*socket), port,
                      std::move(reply)));
    struct TimedOut {};
    using Outcome = std::variant<base::Result<PeerHandle>, TimedOut>;
    Outcome got = co_await base::rt::select<Outcome>(
        base::rt::on(answer,
                     [](std::expected<base::Result<PeerHandle>, base::rt::RecvError> r) -> Outcome {
                         if (!r) return base::Result<PeerHandle>(base::fail("the peer set-up ended without a peer"));
                         return std::move(*r);
                     }),
        base::rt::on(timers.after(limit), [](base::Instant) -> Outcome { return TimedOut{}; }));
    if (std::holds_alternative<TimedOut>(got)) {
        co_return base::fail(base::Error("no peer within " + std::to_string(base::to_ms(limit) / 1000) + " s")
                                 .context("peer set-up"));
    }
    co_return std::move(std::get<base::Result<PeerHandle>>(got));
}

// The refusal of a start beyond the bound: the request ends as the failure
// road ends it, with "busy", before any socket, peer, capture, encoder or
// thread is made for it.
void refuse_busy(const std::string& session, SessionHost& host, std::size_t live, std::size_t starting,
                 StartStanding standing, const StartBound::Refused& refused) {
    if (refused.first_of_burst) {
        HLOG_WARN(kTarget,
                  "session start refused: the PC runs as many sessions as it carries; busy (warned and journaled "
                  "once a burst)",
                  {"session", session}, {"live", live}, {"starting", starting}, {"max", kMaxSessions},
                  {"open", places_open_to(standing)});
    } else {
        HLOG_DEBUG(kTarget, "session start refused: busy (the same burst)", {"session", session}, {"live", live},
                   {"starting", starting}, {"open", places_open_to(standing)}, {"in_burst", refused.in_burst});
    }
    // The journal's entry needs the request's person: before the drop.
    if (refused.first_of_burst) host.journal_refused_start(session, "busy");
    const DroppedRequest dropped = host.drop_request(session);
    HLOG_DEBUG(kTarget, "offer: refused busy; the request is dropped and the admission told", {"session", session},
               {"had_request", dropped.had_request}, {"admitted", dropped.admitted});
    host.emit_session_ended(session, "busy");
    relay::send_or_hold(host.relay(), AgentToServer{AgentToServer::SessionEnd{session, "busy", std::nullopt}});
}

// Parks the answered start with its place and hands the peer's events to
// the proof's task, which tells the orchestrator the outcome.
void park_until_proven(StartRecord record, StartBound::Place place, SessionHost& host, AnswerDeps& deps) {
    const std::string session = record.session;
    auto events = std::make_shared<ProofEvents>();
    events->events.emplace(std::move(record.peer.events));
    host.register_proving(session, record.peer.signals, record.peer.close);
    HLOG_DEBUG(kTarget, "answered; the session opens nothing until DTLS proves the viewer holds its certificate",
               {"session", session}, {"limit_ms", base::whole_ms(deps.proof_limit)},
               {"proving", static_cast<std::uint64_t>(deps.proving->size() + 1)});
    auto task = await_peer_proof(session, events, host.relay(), host.session_events(), *deps.session.timers,
                                 deps.proof_limit);
    deps.proving->park(session, ParkedStart{std::move(record), std::move(place), std::move(events)});
    deps.session.seams.spawn("peer-proof", std::move(task));
}

}  // namespace

PeerOptions session_peer_options(std::shared_ptr<transport::shaper::LinkShaper> shaper) {
    PeerOptions options;
    options.link_shaper = std::move(shaper);
    return options;
}

base::rt::Awaitable<void> answer_offer(std::string session, std::string offer, SessionHost& host, AnswerDeps deps) {
    base::rt::Timers& timers = *deps.session.timers;
    if (host.is_live(session)) {
        // A second start under a live id would replace the live entry without
        // ending it; the dispatch never asks for one.
        HLOG_WARN(kTarget, "offer: a session of this id is live already; its first offer is not answered again",
                  {"session", session});
        co_return;
    }
    std::optional<RequestView> request = host.pending_request(session);
    const StartStanding standing = request ? request->standing : StartStanding{};
    // Held until this call ends: the session is live by then, or given up.
    StartBound::Refused refused;
    const std::size_t live = host.live_count();
    std::optional<StartBound::Place> place = StartBound::admit(deps.bound, live, standing, timers.now(), refused);
    if (!place) {
        refuse_busy(session, host, live, deps.bound->starting(), standing, refused);
        co_return;
    }
    host.start_admitted(session);
    std::string profile_id;
    std::shared_ptr<const quality::QualityPolicy> policy;
    std::vector<std::string> urls;
    std::int64_t telegram_user_id = 0;
    if (request) {
        urls = request->ice_urls;
        profile_id = request->profile_id;
        policy = request->policy;
        telegram_user_id = request->telegram_user_id;
    } else {
        HLOG_WARN(kTarget, "offer: the request vanished from pending; quality policy falls back", {"session", session});
    }
    if (!policy) {
        auto fallback = quality::fallback_quality_policy(quality::FallbackReason::Absent);
        profile_id = fallback.name;
        policy = fallback.policy;
    }
    const base::Instant began = timers.now();
    const std::size_t offer_bytes = offer.size();
    auto built = co_await build_peer(deps.start_peer, std::move(offer), session_peer_options(host.link_shaper()),
                                     std::move(urls), deps.peer_setup_limit, timers);
    if (!built) {
        HLOG_WARN(kTarget, "failed to create peer: " + built.error().display());
        const DroppedRequest dropped = host.drop_request(session);
        HLOG_DEBUG(kTarget, "offer: no peer; the request is dropped and the admission told", {"session", session},
                   {"had_request", dropped.had_request}, {"admitted", dropped.admitted});
        host.emit_session_ended(session, "peer_error");
        relay::send_or_hold(host.relay(),
                            AgentToServer{AgentToServer::SessionEnd{session, "peer_error", std::nullopt}});
        co_return;
    }
    PeerHandle peer = std::move(*built);
    const std::size_t answer_bytes = peer.answer_sdp.size();
    const bool answered = relay::send_or_hold(
        host.relay(), AgentToServer{AgentToServer::Sdp{session, transport::signaling::SdpType::Answer, peer.answer_sdp}});
    const base::Instant now = timers.now();
    HLOG_INFO(kTarget, "peer created; answer relayed", {"session", session}, {"offer_bytes", offer_bytes},
              {"answer_bytes", answer_bytes},
              {"setup_ms", base::whole_ms(now - began)},
              {"answered", answered});
    const bool proves = peer.proves_viewer;
    // Named, not a temporary in the co_await: g++ 12 destroys such
    // aggregate temporaries twice.
    StartRecord record{session, std::move(peer), profile_id, policy, began, telegram_user_id};
    if (!proves) {
        co_await start_session(std::move(record), host, std::move(deps.session));
        co_return;
    }
    park_until_proven(std::move(record), std::move(*place), host, deps);
}

base::rt::Awaitable<void> start_proven(std::string session, std::optional<std::string_view> failed, SessionHost& host,
                                       AnswerDeps deps) {
    std::optional<ParkedStart> parked = deps.proving->take(session);
    if (!parked) {
        HLOG_DEBUG(kTarget, "peer proof for a session with no parked start; ignored", {"session", session});
        co_return;
    }
    // The events go back to the session's own event task.
    if (parked->events->events) parked->record.peer.events = std::move(*parked->events->events);
    const bool wanted = host.take_proving(session);
    if (!failed && wanted) {
        HLOG_DEBUG(kTarget, "peer proven: the session's capture, encoder and input open now", {"session", session});
        // The place stays held until the start has ended.
        StartBound::Place place = std::move(parked->place);
        StartRecord record = std::move(parked->record);
        parked.reset();
        co_await start_session(std::move(record), host, std::move(deps.session));
        // The peer's Connected went to the proof's task: the orchestrator
        // hears it now that the session is registered.
        if (host.is_live(session)) agent::send_connected(host.session_events(), session);
        co_return;
    }
    if (parked->record.peer.close) parked->record.peer.close->send(true);
    if (!wanted) {
        HLOG_DEBUG(kTarget, "peer proof for a session that ended meanwhile; its peer closed, nothing opened",
                   {"session", session}, {"failed", failed ? *failed : std::string_view("-")});
        co_return;
    }
    const DroppedRequest dropped = host.drop_request(session);
    HLOG_DEBUG(kTarget, "offer: the peer did not prove itself; the request is dropped and the admission told",
               {"session", session}, {"had_request", dropped.had_request}, {"admitted", dropped.admitted},
               {"reason", *failed});
    host.emit_session_ended(session, *failed);
    relay::send_or_hold(host.relay(), AgentToServer{AgentToServer::SessionEnd{session, std::string(*failed), std::nullopt}});
}

}  // namespace halvern::core::session
