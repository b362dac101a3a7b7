#pragma once
// The raw-packet mirror: a copy of every RTP and RTCP packet the session
// sends or receives, for the owner's diagnostics, when the session's
// configuration asks for one.

#include <cstdint>
#include <variant>
#include <vector>

#include "media/rtcp/packets.hpp"
#include "media/rtp/header.hpp"

namespace pelago::rtc {

// An RTCP packet as written.
struct RtcpTx {
    rtcp::Rtcp packet;
};
// An RTCP packet as parsed.
struct RtcpRx {
    rtcp::Rtcp packet;
};
// An RTP packet sent: its header and unprotected payload.
struct RtpTx {
    RtpHeader header;
    std::vector<std::uint8_t> payload;
};
// An RTP packet received: its header and payload without padding.
struct RtpRx {
    RtpHeader header;
    std::vector<std::uint8_t> payload;
};

using RawPacket = std::variant<RtcpTx, RtcpRx, RtpTx, RtpRx>;

}  // namespace pelago::rtc
