#pragma once
// Where the peer's traffic goes and comes from: the per-remote datagram
// table, the texts that name a pair and a remote in log lines, the media
// path's publication to the session, and the path verdict the session's
// end report reads. Plain forms: counts and kinds, no diagnosis yet.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "media/rtc/event.hpp"
#include "transport/webrtc/peer_state.hpp"

namespace halvern::transport::webrtc {

// The first DTLS datagram each way, and the first on each further path.
void trace_dtls_datagram(const PeerState& peer, Way way, const SocketAddr& remote, std::size_t bytes,
                         const DatagramNote& note, base::Instant now);

// "host", "srflx", "prflx", "relay/udp" (its relay's transport) or
// "unsignalled", by the viewer's signalled candidates.
[[nodiscard]] std::string_view describe_remote_kind(const SocketAddr& remote, const ViewerCandidates& candidates);
// The nominated pair: "local -> remote (kind)", or "-".
[[nodiscard]] std::string describe_pair(const PeerState& peer);
[[nodiscard]] std::string describe_send_to(const PeerState& peer);
// DTLS one way over every remote, times from the peer's start.
[[nodiscard]] std::string dtls_summary(const PeerState& peer, Way way);
// Every path both ways; the send pair (else the nominated remote) marked.
[[nodiscard]] std::string describe_paths(const PeerState& peer);
[[nodiscard]] std::string describe_path(const PeerState& peer, const SocketAddr& remote, base::Instant now);

// An ICE restart's new generation: the paths' STUN evidence starts over
// under the new username fragment, and so does the send-pair watch's.
void start_path_generation(PeerState& peer, const std::string& ufrag);

void note_pair_in_use(PeerState& peer, const SocketAddr& local, const SocketAddr& remote, std::string_view why);
void publish_path_change(PeerState& peer, std::string_view why);
void note_nominated_pair(PeerState& peer, const pelago::PeerStats& stats);
// The time since ICE came up, when it did.
[[nodiscard]] std::optional<base::Duration> note_dtls_connected(PeerState& peer, base::Instant now);

// The viewer's page turned hidden or visible: an open grace window's end
// moves (hidden: the hidden length from its opening, never earlier;
// visible: the visible grace from now, never later).
void update_grace_window(PeerState& peer, bool hidden, base::Instant now);

[[nodiscard]] PeerPath build_peer_path(const PeerState& peer, base::Instant now);
// Whether the stored record changed.
bool store_peer_path(PeerPathSlot& slot, PeerPath path);
void publish_peer_path(PeerState& peer, base::Instant now, std::string_view reason);
[[nodiscard]] std::optional<PeerPath> peer_path_snapshot(PeerPathSlot& slot);

[[nodiscard]] DtlsStallVerdict dtls_stall_verdict(const PeerState& peer, const std::optional<SocketAddr>& remote);

}  // namespace halvern::transport::webrtc
