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

enum class DatagramKind : std::uint8_t { Stun, Dtls, Media, Other };
enum class Way : std::uint8_t { In, Out };

// By the first byte (RFC 7983).
[[nodiscard]] DatagramKind datagram_kind(std::span<const std::uint8_t> bytes);

// Counts one datagram on its remote's entry (made while the table has room).
DatagramKind account_datagram(PathTraffic& table, Way way, const SocketAddr& remote,
                              std::span<const std::uint8_t> bytes);
// One datagram the stack could not sort.
void count_unparsed(PathTraffic& table, const SocketAddr& remote);
[[nodiscard]] std::size_t stun_sources(const PathTraffic& table);

// "host", "srflx", "prflx", "relay" or "unknown" by the viewer's candidates.
[[nodiscard]] std::string_view describe_remote_kind(const SocketAddr& remote, const ViewerCandidates& candidates);
// The pair in use: "local -> remote (kind)", or "-".
[[nodiscard]] std::string describe_pair(const PeerState& peer);
[[nodiscard]] std::string describe_send_to(const PeerState& peer);
// DTLS datagrams one way: "n datagrams" over every remote.
[[nodiscard]] std::string dtls_summary(const PathTraffic& table, Way way);
// Every remote with its counts; the send pair's marked with '*'.
[[nodiscard]] std::string describe_paths(const PathTraffic& table, const std::optional<SocketAddr>& send_pair);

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
void store_peer_path(PeerPathSlot& slot, PeerPath path);
void publish_peer_path(PeerState& peer, base::Instant now, std::string_view reason);
[[nodiscard]] std::optional<PeerPath> peer_path_snapshot(PeerPathSlot& slot);

struct DtlsStallVerdict {
    std::string_view word;
    std::string_view hint;
};
[[nodiscard]] DtlsStallVerdict dtls_stall_verdict(const PeerState& peer, const std::optional<SocketAddr>& remote);

}  // namespace halvern::transport::webrtc
