#pragma once
// What steers a running peer from outside: the viewer's signals (trickled
// candidates, the offer's mDNS candidates, re-offers and ICE restarts), the
// session's control messages, and the server-reflexive discovery that goes
// on after the answer.

#include <optional>
#include <string>

#include "base/runtime/task.hpp"
#include "transport/webrtc/peer_state.hpp"

namespace halvern::transport::webrtc {

// Ends the loop with a close on the host's word, or a failed re-offer.
struct SignalEnd {
    std::optional<std::string> close_reason;  // set: close as the orchestrator would
    bool restart_failed = false;
};

// One signal taken from the queue.
[[nodiscard]] base::rt::Awaitable<std::optional<SignalEnd>> handle_viewer_signal(PeerState& peer,
                                                                               PeerChannels& channels,
                                                                               ViewerSignal signal);
// An mDNS candidate of the offer.
void add_offer_mdns_candidate(PeerState& peer, const MdnsCandidate& candidate);

// One control message; a failed re-anchor ends the loop.
[[nodiscard]] base::rt::Awaitable<std::expected<void, RtcError>> handle_peer_control(PeerState& peer,
                                                                                    PeerChannels& channels,
                                                                                    PeerControl control);

// The running discovery's turn: lookups taken, due requests sent, the
// discovery dropped once over.
[[nodiscard]] base::rt::Awaitable<void> drive_running_discovery(PeerState& peer);
// A datagram offered to the running discovery first: true when it was a
// reply to one of its requests (consumed).
[[nodiscard]] base::rt::Awaitable<bool> offer_to_discovery(PeerState& peer, PeerChannels& channels,
                                                           const SocketAddr& from, std::span<const std::uint8_t> bytes);
// The held re-offer answer's checks, each turn while one is held: released
// once the discovery is over, its budget spent, or the viewer offered
// more than relays.
[[nodiscard]] base::rt::Awaitable<void> check_held_answer(PeerState& peer, PeerChannels& channels);

// Whether the running peer needs a srflx candidate, from the current ICE
// generation's mix, or the previous one's while the current is empty.
struct RunningNeed {
    std::uint32_t viewer_relays = 0;
    std::uint32_t viewer_other = 0;
    std::string_view generation = "current";
    SrflxNeed need = SrflxNeed::Required;
};
[[nodiscard]] RunningNeed running_srflx_need(const PeerState& peer);

// How long the loop may wait for the discovery's next request.
[[nodiscard]] std::optional<base::Duration> discovery_wait(const PeerState& peer, base::Instant turn_time);

}  // namespace halvern::transport::webrtc
