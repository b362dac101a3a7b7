#pragma once
// What the peer reads straight out of the SDP texts that pass through it,
// without the media stack's parser, and the one candidate line it writes
// itself. The readers never change a text and never fail; nothing here
// feeds negotiation.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "media/ice/candidate.hpp"

namespace halvern::transport::webrtc {

// One line for a debug log line's `offer` or `answer` field: per m-line its
// kind, mid, direction, codecs (H.264 with profile and mode first) and
// header extensions; then the candidate counts by type, the last ICE
// username fragment and the first DTLS setup role.
[[nodiscard]] std::string summarize_sdp(std::string_view sdp);

// The first "a=ice-ufrag:" value.
[[nodiscard]] std::optional<std::string> sdp_ice_ufrag(std::string_view sdp);

// The first "a=mid:" value.
[[nodiscard]] std::optional<std::string> sdp_first_mid(std::string_view sdp);

// The server-reflexive candidate of a STUN-mapped address, based on the
// peer's base address and socket port: foundation 2, component 1, udp,
// priority 1694498815 (type preference 100, local preference 65535).
[[nodiscard]] base::Result<pelago::ice::Candidate> srflx_candidate(const pelago::ice::SocketAddr& mapped,
                                                                  const pelago::ice::IpAddr& base_ip,
                                                                  std::uint16_t base_port);

}  // namespace halvern::transport::webrtc
