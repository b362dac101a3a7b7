#pragma once
// The answer to an admitted viewer's first offer: a UDP socket bound for
// the session (behind the link shaper when one is installed), the peer
// built on it within a bounded time, the answer relayed, and then the
// session's start in the same call. A peer that cannot be built ends the
// request on every side with "peer_error".

#include <chrono>
#include <string>

#include "base/runtime/async_fwd.hpp"
#include "core/session/session/host.hpp"
#include "core/session/session/launch.hpp"
#include "core/session/session/peer.hpp"

namespace halvern::core::session {

// The longest the orchestrator's handling of a first offer waits for its
// peer; the set-up's own wait for a server-reflexive candidate is shorter.
inline constexpr base::Duration kPeerSetupLimit = std::chrono::seconds(10);

struct AnswerDeps {
    PeerStarter start_peer;
    SessionDeps session;
    base::Duration peer_setup_limit = kPeerSetupLimit;
};

// The options every session's peer gets.
[[nodiscard]] PeerOptions session_peer_options(std::shared_ptr<transport::shaper::LinkShaper> shaper);

[[nodiscard]] base::rt::Awaitable<void> answer_offer(std::string session, std::string offer, SessionHost& host,
                                                     AnswerDeps deps);

}  // namespace halvern::core::session
