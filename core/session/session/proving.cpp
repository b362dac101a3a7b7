#include "core/session/session/proving.hpp"

#include "base/log/log.hpp"
#include "base/runtime/async.hpp"
#include "core/orchestrator/relay/relay.hpp"
#include "core/session/session/start.hpp"

namespace halvern::core::session {

std::optional<ParkedStart> ProvingLot::take(std::string_view session) {
    auto node = parked_.extract(std::string(session));
    if (node.empty()) return std::nullopt;
    return std::move(node.mapped());
}

void trickle_local_candidate(const agent::Outbox& relay, const std::string& session,
                             transport::webrtc::event::LocalCandidate c) {
    using transport::signaling::AgentToServer;
    std::string text = c.candidate;
    AgentToServer message{AgentToServer::Ice{
        session, {std::move(c.candidate), std::move(c.sdp_mid), c.sdp_mline_index, std::move(c.username_fragment)}}};
    if (relay::send_or_hold(relay, std::move(message))) {
        HLOG_DEBUG(kTarget, "local candidate trickled", {"session", session}, {"candidate", text});
    } else {
        HLOG_WARN(kTarget, "local candidate not trickled: the signaling relay is gone", {"session", session},
                  {"candidate", text});
    }
}

base::rt::Awaitable<void> await_peer_proof(std::string session, std::shared_ptr<ProofEvents> events,
                                           agent::Outbox relay, base::rt::Sender<agent::SessionEvent> to,
                                           base::rt::Timers& timers, base::Duration limit) {
    namespace ev = transport::webrtc::event;
    const base::Instant began = timers.now();
    const base::rt::Deadline deadline = timers.after(limit);
    std::optional<std::string_view> failed;
    std::uint64_t trickled = 0;
    for (;;) {
        auto got = co_await events->events->recv(deadline);
        if (!got) {
            failed = got.error() == base::rt::RecvError::timed_out ? "ice_timeout" : "peer_error";
            HLOG_WARN(kTarget,
                      got.error() == base::rt::RecvError::timed_out
                          ? "peer not proven: no connection within the limit; nothing was opened for the session"
                          : "peer not proven: its events ended without a word; nothing was opened for the session",
                      {"session", session}, {"limit_ms", base::whole_ms(limit)});
            break;
        }
        if (std::holds_alternative<ev::Connected>(*got)) break;
        if (auto* ended = std::get_if<ev::PeerEnded>(&*got)) {
            failed = transport::webrtc::peer_end_word(ended->end);
            HLOG_WARN(kTarget,
                      "peer not proven: it ended before DTLS proved the viewer holds its offer's certificate; "
                      "nothing was opened for the session",
                      {"session", session}, {"end", transport::webrtc::peer_end_name(ended->end)},
                      {"reason", *failed});
            break;
        }
        if (auto* candidate = std::get_if<ev::LocalCandidate>(&*got)) {
            trickle_local_candidate(relay, session, std::move(*candidate));
            ++trickled;
            continue;
        }
        HLOG_TRACE(kTarget, "peer event before the peer was proven: dropped", {"session", session},
                   {"index", static_cast<std::uint64_t>(got->index())});
    }
    const base::Instant now = timers.now();
    HLOG_DEBUG(kTarget, failed ? "peer proof: failed" : "peer proven: DTLS checked the viewer's certificate",
               {"session", session}, {"trickled", trickled},
               {"waited_ms", base::whole_ms(now - began)});
    // Waited for when the orchestrator's queue is full: a lost outcome
    // would keep the start parked and its place taken.
    // Named, not a temporary in the co_await: g++ 12 destroys such
    // aggregate temporaries twice.
    agent::SessionEvent outcome{agent::SessionEvent::PeerProven{session, failed}};
    auto sent = co_await to.send(std::move(outcome));
    if (!sent) HLOG_DEBUG(kTarget, "peer proof not delivered: the orchestrator is gone", {"session", session});
}

}  // namespace halvern::core::session
