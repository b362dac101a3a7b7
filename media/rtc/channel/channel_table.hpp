#pragma once
// The session's data channels: each stream the peer opened gets a
// `ChannelId`, a 64-bit handle handed out in increasing order and never
// twice in one session, distinct from its SCTP stream id. Everything else
// about a channel lives with its stream record in the SCTP transport.
//
// This side never opens a channel: every slot is made when the transport
// reports the peer's open, and goes with the transport's close.

#include <cstdint>
#include <optional>
#include <vector>

#include "media/common/time.hpp"
#include "media/rtc/channel/sctp_transport.hpp"

namespace pelago {

using ChannelId = std::uint64_t;

struct ChannelSlot {
    ChannelId id = 0;
    std::optional<StreamId> sctp_stream_id;
};

class ChannelTable {
public:
    // The slot of the stream, made when there is none.
    ChannelId channel_id_for_stream(StreamId stream);
    // The channel of the first slot with this stream, if any.
    [[nodiscard]] std::optional<ChannelId> channel_of_stream(StreamId stream) const;
    // The stream of the first slot with this id, if it has one.
    [[nodiscard]] std::optional<StreamId> stream_of_channel(ChannelId id) const;
    // Drops every slot of the channel. Whether a reset of its stream is
    // still under way does not change what goes.
    void release_channel_slot(ChannelId id, bool reset_pending);

    [[nodiscard]] const std::vector<ChannelSlot>& slots() const { return slots_; }

    // The table's own timer work: a slot still waiting for its stream or its
    // configuration would be handed to the transport here. Slots made from
    // the peer's opens always have both, so nothing is ever due.
    void handle_timeout(SctpTransport& transport);
    [[nodiscard]] std::optional<Instant> poll_timeout() const;

private:
    std::vector<ChannelSlot> slots_;
    ChannelId next_ = 0;
};

}  // namespace pelago
