#pragma once
// The depacketizing receive buffer of one (payload type, rid) of a media:
// received packets in sequence order, grouped into complete frames
// ("segments") by the depacketizer's frame start and end answers, and given
// out one frame at a time once the frame follows the last one that left, or
// once waiting for a missing packet has lasted long enough (a number of
// complete frames queued behind the gap, or a time limit).
//
// Nothing here keeps a timer: the caller passes `now` and asks
// `poll_timeout` when a held frame's wait runs out.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/log/rate_limit.hpp"
#include "media/common/ids.hpp"
#include "media/common/media_time.hpp"
#include "media/common/time.hpp"
#include "media/packet/codec.hpp"
#include "media/packet/depacketizer.hpp"
#include "media/rtcp/packets.hpp"
#include "media/rtp/header.hpp"
#include "media/streams/rtp_packet.hpp"

namespace pelago::streams {

// The log target of the depacketizing buffer and of the intake that feeds it.
inline constexpr std::string_view kDepackBufferTarget = "pelago::packet::buffer_rx";

// Entries one buffer queues at most.
inline constexpr std::size_t kDepackQueueEntries = 4096;

struct DepackMeta {
    RtpHeader header;  // marker, payload type and extension values among it
    Instant arrival{};
    MediaTime time{};
    SeqNo seq_no = 0;
    std::optional<rtcp::SenderInfo> sender_info;
};

struct DepackEntry {
    DepackMeta meta;
    // Shared with the received packet; none for a filler.
    Payload data;
    std::size_t len = 0;
    // The first byte not yet used (telephone events give one frame a report).
    std::size_t offset = 0;
    bool is_frame_start = false;
    bool is_frame_end = false;

    [[nodiscard]] bool is_filler() const { return !data; }
};

// A frame as it leaves a buffer, before the media adds its own facts.
struct DepackedFrame {
    MediaTime time{};  // of the first packet
    Instant arrival{};
    SeqNo seq_first = 0;
    SeqNo seq_last = 0;
    bool contiguous = false;
    ExtensionValues ext_values;
    CodecInfo codec_info;
    // Audio and telephone events: the marker of the first packet.
    bool talkspurt_start = false;
    std::optional<rtcp::SenderInfo> sender_info;
    std::shared_ptr<const std::vector<std::uint8_t>> data;
};

struct LastOut {
    SeqNo seq_no = 0;
    bool skipped = false;  // given up after waiting, not emitted or failed
};

class DepackBuffer {
public:
    DepackBuffer(Codec codec, std::unique_ptr<Depacketizer> depacketizer, std::size_t wait_frames);

    // Queues one entry in sequence order. A real packet's flags come from the
    // depacketizer; a filler (no data) holds another payload type's place.
    void push(DepackMeta meta, Payload data, bool real);

    // At most one frame, or the error of the frame that failed. `now` and
    // the media kind's `wait_limit` decide how long a gap is waited for.
    // `changed` tells whether the queue's length changed in this visit.
    using PopResult = std::optional<std::expected<DepackedFrame, PacketError>>;
    [[nodiscard]] PopResult pop(Instant now, std::optional<Duration> wait_limit, bool& changed);

    // When the buffer next needs a poll, or never.
    [[nodiscard]] std::optional<Instant> poll_timeout(std::optional<Duration> wait_limit);

    [[nodiscard]] Codec codec() const { return codec_; }
    [[nodiscard]] std::size_t wait_frames() const { return wait_frames_; }
    [[nodiscard]] std::size_t size() const { return queue_.size(); }
    [[nodiscard]] const std::deque<DepackEntry>& entries() const { return queue_; }
    [[nodiscard]] const std::optional<LastOut>& last_out() const { return last_out_; }
    // Payload bytes queued.
    [[nodiscard]] std::size_t queued_bytes() const { return queued_bytes_; }
    // Arrival of the oldest queued entry with payload bytes.
    [[nodiscard]] std::optional<Instant> oldest_payload_arrival() const;
    // Discards the oldest entry with payload bytes (and what queues before
    // it); gives the bytes freed.
    std::size_t discard_oldest_payload();

private:
    struct Segment {
        std::size_t first = 0;
        std::size_t last = 0;
        Instant earliest{};
    };
    struct Cache {
        std::size_t first = 0;
        std::size_t last = 0;
        std::vector<std::uint8_t> out;
        CodecInfo info;
    };
    struct Stale {
        std::size_t last = 0;
        Instant earliest{};
    };
    struct LayerState {
        std::uint64_t picture_id = 0;
        std::uint64_t tl0 = 0;
    };

    void rebuild_segments();
    void ensure_segments() {
        if (dirty_) rebuild_segments();
    }
    [[nodiscard]] std::optional<Stale> stale_front_run() const;
    [[nodiscard]] bool follows_last_emitted(std::size_t first) const;
    // Removes the entries [0, last] and what refers to them.
    void drop_through(std::size_t last);
    [[nodiscard]] std::optional<bool> check_layer_contiguity(const CodecInfo& info, bool contiguous, Instant now);
    [[nodiscard]] std::expected<void, PacketError> depacketize(const Segment& s, std::vector<std::uint8_t>& out,
                                                               CodecInfo& info, Instant now);

    Codec codec_;
    std::unique_ptr<Depacketizer> depacketizer_;
    std::size_t wait_frames_;
    std::deque<DepackEntry> queue_;
    std::deque<Segment> segments_;
    bool dirty_ = false;
    std::optional<LastOut> last_out_;
    std::optional<Cache> cache_;
    std::optional<LayerState> layers_;
    std::size_t queued_bytes_ = 0;
    halvern::log::RateLimit layer_log_{std::chrono::seconds(10)};
};

}  // namespace pelago::streams
