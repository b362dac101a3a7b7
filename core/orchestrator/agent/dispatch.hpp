#pragma once
// The serving loop's step for each server message after the handshake: the
// session messages' roads to the live peers and the books (remote
// candidates, the backend's session end), the transient error frames, and
// what needs no answer; the pairing, binding, owner-request and party
// messages to their handlers.

#include "base/runtime/async_fwd.hpp"
#include "core/orchestrator/agent/neighbours.hpp"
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

// The pairing and binding messages. Each runs to its end; the first
// binding's autostart card waits for its config.json write off the
// runtime's workers.
void on_pairing_code(Agent& agent, transport::signaling::ServerToAgent::PairingCode message);
void on_pair_request(Agent& agent, const Outbox& outbox, transport::signaling::ServerToAgent::PairRequest message);
void on_pair_cancelled(Agent& agent, const transport::signaling::ServerToAgent::PairCancelled& message);
// What the agent keeps of a pairing request besides the prompt, forgotten
// once the request is gone (withdrawn, or closed by the agent itself).
void forget_pairing_request(Agent& agent, std::string_view request_id);
[[nodiscard]] base::rt::Awaitable<void> on_binding_added(Agent& agent, const Outbox& outbox,
                                                         transport::signaling::ServerToAgent::BindingAdded message);
void on_binding_removed(Agent& agent, const Outbox& outbox,
                        const transport::signaling::ServerToAgent::BindingRemoved& message);
void on_owner_changed(Agent& agent, const Outbox& outbox, const transport::signaling::ServerToAgent::OwnerChanged& message);

// The owner request's progress, and the party statements (a refusal
// answered at once; a taken one's `ok` goes when its write lands).
void on_owner_request_state(Agent& agent, const transport::signaling::ServerToAgent::OwnerRequestState& message);
void on_party_join(Agent& agent, const Outbox& outbox, const transport::signaling::ServerToAgent::PartyJoin& message);
void on_party_leave(Agent& agent, const Outbox& outbox, const transport::signaling::ServerToAgent::PartyLeave& message);

// A remote candidate: to the live peer, held while the session's offer
// waits for its key's write (at most 32), else dropped with a line.
void on_remote_candidate(Agent& agent, const std::string& session, transport::signaling::IceCandidate candidate);

}  // namespace halvern::core::agent
