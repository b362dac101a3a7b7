#pragma once
// One RTP packet as a stream keeps it. On the send side: the header values
// the writer produced, waiting in the send queue and kept for resends; on
// the receive side: the parsed header as it arrived. Either way the payload
// is shared with its producer, not copied.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "media/common/ids.hpp"
#include "media/common/media_time.hpp"
#include "media/common/time.hpp"
#include "media/rtcp/packets.hpp"
#include "media/rtp/header.hpp"

namespace pelago::streams {

using Payload = std::shared_ptr<const std::vector<std::uint8_t>>;

// One empty payload shared by every packet made without one: a packet is
// made for every payload sent, and its payload is set right after.
[[nodiscard]] inline const Payload& empty_payload() {
    static const Payload empty = std::make_shared<const std::vector<std::uint8_t>>();
    return empty;
}

struct RtpPacket {
    SeqNo seq_no = 0;
    // The extended RTP time at the payload type's clock rate.
    MediaTime time{};
    // PT, marker, RTP time, SSRC and extension values.
    RtpHeader header{};
    Payload payload = empty_payload();
    // Whether the packet may be asked for again.
    bool nackable = false;
    // Send side: when the packet entered the queue's accounting,
    // `not_happening()` until the next timer step stamps it. Receive side:
    // the arrival instant.
    Instant timestamp = not_happening();
    // Receive side: the stream's latest sender report, when there is one.
    std::optional<rtcp::SenderInfo> sender_info;

    [[nodiscard]] std::size_t payload_len() const { return payload ? payload->size() : 0; }
};

}  // namespace pelago::streams
