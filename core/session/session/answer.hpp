#pragma once
// The answer to an admitted viewer's first offer: a UDP socket bound for
// the session (behind the link shaper when one is installed), the peer
// built on it within a bounded time, the answer relayed, and then the
// session's start in the same call. A peer that cannot be built ends the
// request on every side with "peer_error"; a start beyond the PC's bound on
// sessions is refused "busy" before anything is made for it. The session's
// start waits, parked, until the peer has proven that the viewer holds the
// certificate its offer names (`start_proven`).

#include <chrono>
#include <string>

#include "base/runtime/async_fwd.hpp"
#include "core/session/session/host.hpp"
#include "core/session/session/launch.hpp"
#include "core/session/session/peer.hpp"
#include "core/session/session/proving.hpp"
#include "core/session/session/start_bound.hpp"

namespace halvern::core::session {

// The longest the orchestrator's handling of a first offer waits for its
// peer; the set-up's own wait for a server-reflexive candidate is shorter.
inline constexpr base::Duration kPeerSetupLimit = std::chrono::seconds(10);

struct AnswerDeps {
    PeerStarter start_peer;
    SessionDeps session;
    base::Duration peer_setup_limit = kPeerSetupLimit;
    // The starts under way, shared by every answer of the driver.
    std::shared_ptr<StartBound> bound = std::make_shared<StartBound>();
    // The answered starts whose peers are still proving themselves.
    std::shared_ptr<ProvingLot> proving = std::make_shared<ProvingLot>();
    base::Duration proof_limit = kProofLimit;
};

// The options every session's peer gets.
[[nodiscard]] PeerOptions session_peer_options(std::shared_ptr<transport::shaper::LinkShaper> shaper);

[[nodiscard]] base::rt::Awaitable<void> answer_offer(std::string session, std::string offer, SessionHost& host,
                                                     AnswerDeps deps);

// The parked start once its peer's proof has an outcome: the session
// started when proven and still wanted; otherwise its peer closed and, when
// its request was still there, the request ended on every side with the
// reason. Nothing happens for a session with nothing parked.
[[nodiscard]] base::rt::Awaitable<void> start_proven(std::string session, std::optional<std::string_view> failed,
                                                     SessionHost& host, AnswerDeps deps);

}  // namespace halvern::core::session
