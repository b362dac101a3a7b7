#pragma once
// A first offer is answered at once, but what its session opens on the PC
// (the capture, the encoder and the input) waits until DTLS has checked
// that the viewer holds the certificate the offer names. Someone who relays
// another viewer's offer holds a valid proof for it but not the
// certificate's key: DTLS fails for them, and nothing was opened.
//
// Meanwhile the start stays parked in the driver's lot with its place under
// the session bound, and a task of its own reads the peer's events: the
// PC's candidates are trickled to the viewer as a live session's are, until
// the peer connects, ends, or runs out of time. The outcome goes to the
// orchestrator, which starts the session or ends it on every side.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/runtime/async_fwd.hpp"
#include "base/runtime/channel.hpp"
#include "base/runtime/timers.hpp"
#include "core/orchestrator/agent/neighbours.hpp"
#include "core/orchestrator/agent/session_event.hpp"
#include "core/session/session/launch.hpp"
#include "core/session/session/start_bound.hpp"
#include "transport/webrtc/peer_messages.hpp"

namespace halvern::core::session {

// Longer than a sound ICE and DTLS set-up takes on any path; a peer that
// has neither connected nor ended by then is ended "ice_timeout".
inline constexpr base::Duration kProofLimit = std::chrono::seconds(30);

// The peer's events while the proof's task reads them; back in the start's
// record once the orchestrator has the outcome.
struct ProofEvents {
    std::optional<base::rt::Receiver<transport::webrtc::PeerEvent>> events;
};

struct ParkedStart {
    StartRecord record;
    StartBound::Place place;
    std::shared_ptr<ProofEvents> events;
};

// The parked starts of one driver, touched on the orchestrator's task only.
class ProvingLot {
public:
    void park(std::string session, ParkedStart start) { parked_.insert_or_assign(std::move(session), std::move(start)); }
    [[nodiscard]] std::optional<ParkedStart> take(std::string_view session);
    [[nodiscard]] std::size_t size() const { return parked_.size(); }

private:
    std::unordered_map<std::string, ParkedStart> parked_;
};

// One of the PC's candidates to the viewer through the relay.
void trickle_local_candidate(const agent::Outbox& relay, const std::string& session,
                             transport::webrtc::event::LocalCandidate candidate);

// The proof's task: reads the events until Connected (proven), PeerEnded
// (failed with the end's reason), the channel's close ("peer_error") or the
// limit ("ice_timeout"), then sends `PeerProven` on `to`.
[[nodiscard]] base::rt::Awaitable<void> await_peer_proof(std::string session, std::shared_ptr<ProofEvents> events,
                                                         agent::Outbox relay,
                                                         base::rt::Sender<agent::SessionEvent> to,
                                                         base::rt::Timers& timers, base::Duration limit);

}  // namespace halvern::core::session
