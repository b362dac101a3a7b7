#pragma once
// A packetised RTP packet as a send stream keeps it: the header values the
// writer produced, the payload shared with the packetizer's output, and the
// bookkeeping the queue and the resend store need.

#include <cstdint>
#include <memory>
#include <vector>

#include "media/common/ids.hpp"
#include "media/common/time.hpp"
#include "media/rtp/extension.hpp"

namespace pelago::streams {

using Payload = std::shared_ptr<const std::vector<std::uint8_t>>;

struct RtpPacket {
    SeqNo seq_no = 0;
    Pt pt = 0;
    bool marker = false;
    std::uint32_t time = 0;
    Ssrc ssrc = 0;
    ExtensionValues ext_vals;
    Payload payload = std::make_shared<const std::vector<std::uint8_t>>();
    // Whether the packet may be asked for again.
    bool nackable = false;
    // When the packet entered the queue's accounting; `not_happening()`
    // until the next timer step stamps it.
    Instant timestamp = not_happening();

    [[nodiscard]] std::size_t payload_len() const { return payload ? payload->size() : 0; }
};

}  // namespace pelago::streams
