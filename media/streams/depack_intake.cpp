#include "media/streams/depack_intake.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "media/streams/depack_buffer.hpp"

namespace pelago::streams {

namespace {

const PayloadParams* params_of(std::span<const PayloadParams> params, Pt pt) {
    auto it = std::find_if(params.begin(), params.end(), [&](const PayloadParams& p) { return p.pt == pt; });
    return it == params.end() ? nullptr : &*it;
}

bool has_depacketizer(Codec c) { return c != Codec::Rtx && c != Codec::Red && c != Codec::Unknown; }

std::size_t wait_frames_for(Codec c, const DepackSettings& s) {
    switch (c) {
        case Codec::Opus:
        case Codec::Pcmu:
        case Codec::Pcma:
        case Codec::G722:
        case Codec::Cn:
            return s.audio_wait_frames;
        case Codec::TelephoneEvent:
            return 0;
        default:
            return s.video_wait_frames;
    }
}

DepackMeta meta_of(const RtpPacket& p) {
    return DepackMeta{p.header, p.timestamp, p.time, p.seq_no, p.sender_info};
}

// Holds the media's queued payload under its cap, the oldest entries first.
void enforce_byte_cap(DepackBuffers& buffers, IntakeLimits& limits, Instant now, const Mid& mid) {
    std::size_t total = 0;
    for (const auto& [key, b] : buffers) total += b.queued_bytes();
    while (total > kMaxQueuedBytesPerMedia) {
        DepackBuffer* oldest = nullptr;
        Instant at = not_happening();
        for (auto& [key, b] : buffers) {
            if (auto t = b.oldest_payload_arrival(); t && (!oldest || *t < at)) {
                oldest = &b;
                at = *t;
            }
        }
        if (!oldest) break;
        const std::size_t freed = oldest->discard_oldest_payload();
        HLOG_LIMITED(limits.bytes, now, ::halvern::log::Level::Debug, kDepackBufferTarget,
                     fmt::format("{}: receive buffers hold more than {} bytes, oldest packet dropped", mid.debug(),
                                 kMaxQueuedBytesPerMedia));
        if (freed == 0) break;
        total -= freed;
    }
}

}  // namespace

std::string to_string(const MediaData& m) {
    return fmt::format("MediaData(mid: {}, pt: {}, rid: {}, time: {}/{}, len: {})", m.mid.text(), m.pt,
                       m.rid ? std::string(m.rid->text()) : std::string("None"), m.time.ticks(),
                       m.time.frequency(), m.data ? m.data->size() : 0);
}

void new_depacketizer(RxMedia& media, Pt pt, const std::optional<Rid>& rid, const RtpPacket& packet,
                      const DepackSettings& settings, std::span<const PayloadParams> params, IntakeLimits& limits,
                      Instant now) {
    if (!media.receives()) return;
    auto& buffers = media.depack_buffers();
    const DepackKey key{pt, rid};
    auto it = buffers.find(key);
    if (it == buffers.end()) {
        const PayloadParams* p = params_of(params, pt);
        if (!p) return;
        if (!has_depacketizer(p->spec.codec)) {
            // A repair or redundancy payload type that reached the buffers on
            // a main SSRC: nothing can read it as a frame.
            HLOG_LIMITED(limits.codec, now, ::halvern::log::Level::Debug, kDepackBufferTarget,
                         fmt::format("{}: no depacketizer for payload type {} ({}), packet dropped",
                                     media.mid().debug(), pt, codec_name(p->spec.codec)));
            return;
        }
        if (buffers.size() >= kMaxDepackBuffersPerMedia) {
            HLOG_LIMITED(limits.buffers, now, ::halvern::log::Level::Debug, kDepackBufferTarget,
                         fmt::format("{}: {} receive buffers already, packet of payload type {} dropped",
                                     media.mid().debug(), kMaxDepackBuffersPerMedia, pt));
            return;
        }
        DepacketizerSettings ds;
        ds.sprop_max_don_diff = p->spec.format.sprop_max_don_diff;
        ds.clock_rate = p->spec.clock_rate == 0 ? 8000 : p->spec.clock_rate;
        it = buffers
                 .emplace(key, DepackBuffer(p->spec.codec, make_depacketizer(p->spec.codec, ds),
                                            wait_frames_for(p->spec.codec, settings)))
                 .first;
    }
    for (auto& [other, b] : buffers) {
        if (other.second == rid && other.first != pt) b.push(meta_of(packet), nullptr, false);
    }
    it->second.push(meta_of(packet), packet.payload, true);
    enforce_byte_cap(buffers, limits, now, media.mid());
}

namespace {

// Builds the media's `MediaData` from a frame of buffer `key`; nothing when
// the payload type lost its parameters.
std::optional<MediaData> media_data(const RxMedia& media, const DepackKey& key, DepackedFrame&& f,
                                    std::span<const PayloadParams> params) {
    const PayloadParams* p = params_of(params, key.first);
    if (!p) return std::nullopt;
    MediaData m{std::move(f), media.mid(), key.first, key.second, *p};
    m.time = m.time.rebase(p->spec.clock_rate);
    return m;
}

}  // namespace

PopDepacketized pop_depacketized(std::span<RxMedia* const> medias, Instant now, const DepackSettings& settings,
                                 std::span<const PayloadParams> params) {
    if (settings.rtp_mode) return std::nullopt;
    for (RxMedia* media : medias) {
        const auto limit = settings.wait_limit(*media);
        bool next_media = false;
        for (auto& [key, buffer] : media->depack_buffers()) {
            if (next_media) break;
            bool changed = true;
            // With a wait limit a visit that moved the queue may have opened
            // the way to a frame: the buffer is visited again.
            while (changed) {
                auto r = buffer.pop(now, limit, changed);
                if (r) {
                    if (!*r) return std::unexpected(DepackError{media->mid(), key.first, r->error()});
                    auto m = media_data(*media, key, std::move(**r), params);
                    if (m) return *m;
                    // Its payload type lost its parameters: the frame is
                    // dropped silently and the poll goes on with the next
                    // media.
                    next_media = true;
                    break;
                }
                if (!limit) break;
            }
        }
    }
    return std::nullopt;
}

std::optional<Instant> rx_next_timeout(const ReceiveStreams& rx, std::span<RxMedia* const> medias,
                                       const DepackSettings& settings) {
    std::optional<Instant> earliest = stream_rx_next_timeout(rx);
    for (RxMedia* media : medias) {
        const auto limit = settings.wait_limit(*media);
        for (auto& [key, buffer] : media->depack_buffers()) {
            if (auto t = buffer.poll_timeout(limit); t && (!earliest || *t < *earliest)) earliest = t;
        }
    }
    return earliest;
}

}  // namespace pelago::streams
