#pragma once
// The serving loop's step for each server message after the handshake: the
// session messages' roads to the live peers and the books (remote
// candidates, the backend's session end), the transient error frames, and
// what needs no answer; the admission's and the access handlers' messages
// go to their installed step.

#include "base/runtime/async_fwd.hpp"
#include "core/agent/neighbours.hpp"
#include "transport/signaling/messages/server_message.hpp"

namespace halvern::core::agent {

struct Agent;

[[nodiscard]] base::rt::Awaitable<void> dispatch_server_message(Agent& agent, const Outbox& outbox,
                                                                transport::signaling::ServerToAgent message);

// A session request checked (bound person, paused PC) and kept until its
// first offer.
void on_session_request(Agent& agent, const Outbox& outbox, transport::signaling::ServerToAgent::SessionRequest request);
// An offer: a live session's re-offer to its peer, or a first offer decided
// by the admission and started (awaited), refused, or held for its key's
// write.
[[nodiscard]] base::rt::Awaitable<void> on_offer(Agent& agent, const Outbox& outbox,
                                                 transport::signaling::ServerToAgent::Sdp sdp);

// A remote candidate: to the live peer, held while the session's offer
// waits for its key's write (at most 32), else dropped with a line.
void on_remote_candidate(Agent& agent, const std::string& session, transport::signaling::IceCandidate candidate);

}  // namespace halvern::core::agent
