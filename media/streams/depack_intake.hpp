#pragma once
// The media side of the depacketizing buffers: filing each received packet
// in its (payload type, rid) buffer, and giving out the next frame of any
// media as a `MediaData`.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/log/rate_limit.hpp"
#include "media/common/ids.hpp"
#include "media/format/payload_params.hpp"
#include "media/packet/depacketizer.hpp"
#include "media/rtp/extension.hpp"
#include "media/streams/rtp_packet.hpp"
#include "media/streams/rx_media.hpp"
#include "media/streams/stream_rx.hpp"

namespace pelago::streams {

// (payload type, rid) buffers one media keeps; a packet that would make one
// more is dropped.
inline constexpr std::size_t kMaxDepackBuffersPerMedia = 16;
// Payload bytes one media's buffers hold together; past it the oldest
// entries go first.
inline constexpr std::size_t kMaxQueuedBytesPerMedia = 8 * 1024 * 1024;

// One received frame: the buffer's frame (its `time` at the parameters'
// clock rate) with the media's mid, the payload type, the buffer's rid and a
// copy of the payload type's parameters.
struct MediaData : DepackedFrame {
    Mid mid;
    Pt pt = 0;
    std::optional<Rid> rid;
    PayloadParams params;
};

// "MediaData(mid: 0, pt: 96, rid: None, time: 3000/90000, len: 1200)".
[[nodiscard]] std::string to_string(const MediaData& m);

// A frame whose payload was malformed.
struct DepackError {
    Mid mid;
    Pt pt = 0;
    PacketError error;
};

// The session settings the buffers use.
struct DepackSettings {
    std::size_t audio_wait_frames = 15;
    std::size_t video_wait_frames = 30;
    std::optional<Duration> audio_wait_limit = std::chrono::seconds(1);
    std::optional<Duration> video_wait_limit = std::chrono::seconds(2);
    // The media path is off: nothing is given out.
    bool rtp_mode = false;

    [[nodiscard]] std::optional<Duration> wait_limit(const RxMedia& m) const {
        return m.is_audio() ? audio_wait_limit : video_wait_limit;
    }
};

// Lines a viewer can cause with every packet, one per 10 s.
struct IntakeLimits {
    halvern::log::RateLimit buffers{std::chrono::seconds(10)};
    halvern::log::RateLimit bytes{std::chrono::seconds(10)};
    halvern::log::RateLimit codec{std::chrono::seconds(10)};
};

// Files one received packet (after SRTP, RTX repair and RED splitting) in
// the buffer of its payload type and rid, making the buffer on first use,
// and holds its place in the rid's other buffers with a filler.
void new_depacketizer(RxMedia& media, Pt pt, const std::optional<Rid>& rid, const RtpPacket& packet,
                      const DepackSettings& settings, std::span<const PayloadParams> params, IntakeLimits& limits,
                      Instant now);

// `DepackBuffer::push` in the receive path's spelling.
inline void depack_push(DepackBuffer& buffer, DepackMeta meta, Payload data, bool real) {
    buffer.push(std::move(meta), std::move(data), real);
}

// The next frame of the first media with one (or the error of a frame that
// failed); nothing while nothing may go out.
using PopDepacketized = std::optional<std::expected<MediaData, DepackError>>;
[[nodiscard]] PopDepacketized pop_depacketized(std::span<RxMedia* const> medias, Instant now,
                                               const DepackSettings& settings,
                                               std::span<const PayloadParams> params);

[[nodiscard]] inline std::optional<Instant> depack_poll_timeout(DepackBuffer& buffer,
                                                                std::optional<Duration> wait_limit) {
    return buffer.poll_timeout(wait_limit);
}

// The receive side's part of the session's stream timeout: the receive
// streams' timer work and every buffer's poll timeout.
[[nodiscard]] std::optional<Instant> rx_next_timeout(const ReceiveStreams& rx, std::span<RxMedia* const> medias,
                                                     const DepackSettings& settings);

}  // namespace pelago::streams
