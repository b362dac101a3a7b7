/*
 * Keeps a flat list of channel slots that lookups scan from the front, adding a slot on the first
 * request for a stream and dropping it on release.
 */
#include "media/rtc/channel/channel_table.hpp"

#include <algorithm>

namespace pelago {

ChannelId ChannelTable::channel_id_for_stream(StreamId stream) {
    if (auto id = channel_of_stream(stream)) return *id;
    slots_.push_back(ChannelSlot{next_, stream});
    return next_++;
}

std::optional<ChannelId> ChannelTable::channel_of_stream(StreamId stream) const {
    auto it = std::find_if(slots_.begin(), slots_.end(), [&](const ChannelSlot& s) { return s.sctp_stream_id == stream; });
    if (it == slots_.end()) return std::nullopt;
    return it->id;
}

std::optional<StreamId> ChannelTable::stream_of_channel(ChannelId id) const {
    auto it = std::find_if(slots_.begin(), slots_.end(), [&](const ChannelSlot& s) { return s.id == id; });
    if (it == slots_.end()) return std::nullopt;
    return it->sctp_stream_id;
}

void ChannelTable::release_channel_slot(ChannelId id, bool /*reset_pending*/) {
    // next_ is left alone, so a stream that returns after release gets a new id: stream 4 first
    // given id 0 is given 1 next time if no other was added. An unknown id removes nothing.
    std::erase_if(slots_, [&](const ChannelSlot& s) { return s.id == id; });
}

void ChannelTable::handle_timeout(SctpTransport& /*transport*/) {}

std::optional<Instant> ChannelTable::poll_timeout() const { return std::nullopt; }

}  // namespace pelago
