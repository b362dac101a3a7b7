#pragma once
// The receiving side of one remote RTP stream: a main SSRC of one media
// (with its optional simulcast rid) and the SSRC of its RTX repair stream.
// It records which numbers arrived, the counts and jitter that receiver
// reports are made of, the extension of the 32-bit RTP time, the pause state,
// the remote's latest sender information and the receiver's pending requests.
//
// `ReceiveStreams` is the session's receive-side state: the streams by main
// SSRC, the table of highest numbers per SSRC (it outlives the registers, so
// a register made again for an SSRC carries on from it), and the lookup cache
// from any SSRC (main or RTX) to its stream.
//
// The receive path authenticates a packet before it changes anything:
// `find_stream_rx` and `extended_seq_for_packet` only look, and binding,
// registering and recording come after SRTP has accepted the packet.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/log/rate_limit.hpp"
#include "media/common/ids.hpp"
#include "media/common/media_time.hpp"
#include "media/common/time.hpp"
#include "media/rtcp/packets.hpp"
#include "media/rtp/header.hpp"
#include "media/streams/receiver_register.hpp"
#include "media/streams/keyframe_request.hpp"
#include "media/streams/rtp_packet.hpp"
#include "media/streams/rx_media.hpp"

namespace pelago::streams {

using namespace std::chrono_literals;

// The log target of the receive streams: the packets they take in and their
// share of the timer step (reports, NACKs, the pause check).
inline constexpr std::string_view kReceiveTarget = "pelago::streams::receive";

// Receive streams a session keeps, the probe stream included; a packet that
// would make one more is dropped.
inline constexpr std::size_t kMaxStreamsRx = 32;
// Latest new main-SSRC packets a stream remembers (for placing RED blocks).
inline constexpr std::size_t kRecentPackets = 32;
// The table of highest numbers keeps at most this many SSRCs; past it the
// entries of SSRCs that no stream uses any more go first.
inline constexpr std::size_t kMaxHighestEntries = 256;
inline constexpr Duration kNackInterval = 33ms;
inline constexpr Duration kCacheSweepInterval = 10s;
inline constexpr Duration kCacheMaxIdle = 30s;

// The mid of the internal probe stream, "~]probe" (not a valid SDP mid, so
// it never meets a remote's).
[[nodiscard]] Mid probe_stream_mid();


// A remote's sender report as a stream keeps it: the sender info with its
// RTP time extended, and when it arrived.
struct RxSenderInfo {
    rtcp::SenderInfo info;
    Instant arrival{};
};

// The receive statistics a session reads for its ingress report.
struct StreamRxStats {
    std::uint64_t packets = 0;
    std::uint64_t bytes = 0;
    std::uint64_t plis = 0;
    std::uint64_t firs = 0;
    std::uint64_t nacks = 0;  // NACK packets sent
    // From the last reception report built: fraction lost ÷ 255 and the
    // jitter in RTP units.
    std::optional<float> fraction_lost;
    std::optional<std::uint32_t> jitter;
};

struct StreamRx {
    Ssrc ssrc = 0;
    std::optional<Ssrc> rtx;
    MidRid midrid;
    bool suppress_nack = false;
    std::optional<ReceiverRegister> main_register;
    std::optional<ReceiverRegister> rtx_register;
    std::optional<Ssrc> previous_main;
    Instant last_used = already_happened();
    Instant last_rr = already_happened();
    Duration pause_timeout{};
    std::optional<Instant> pause_deadline;
    bool paused = true;
    bool pause_changed = false;
    // The last extended RTP time of the main SSRC, at its clock rate.
    std::optional<MediaTime> previous_rtp_time;
    // (extended sequence number, extended RTP time), oldest first.
    std::deque<std::pair<SeqNo, std::uint64_t>> recent;
    std::optional<RxSenderInfo> sender_info;
    // Payload type and clock rate the sender info was last attached for.
    std::optional<std::pair<Pt, std::uint32_t>> sender_info_pt_clock;
    // When set, the upper 48 bits of the next main-SSRC packet's number.
    std::optional<std::uint64_t> preset_high;
    std::optional<KeyframeRequestKind> pending_keyframe;
    std::uint8_t fir_seq = 0;
    std::optional<float> pending_remb;  // bits per second
    StreamRxStats stats;
    // Set by the RTCP receive from DLRR blocks and SDES.
    std::optional<Duration> rtt;
    std::optional<std::string> cname;
    // The session its log lines name.
    std::string log_session;
};

// What the session hands over from its configuration.
struct ReceiveSettings {
    Duration pause_timeout = 1500ms;
    Duration rr_interval_audio = 5s;
    Duration rr_interval_video = 1s;
    // The session the log lines name (`media/common/log.hpp`).
    std::string log_session;
};

struct StreamLookup {
    MidRid midrid;
    Ssrc main = 0;
    friend bool operator==(const StreamLookup&, const StreamLookup&) = default;
};

class ReceiveStreams {
public:
    explicit ReceiveStreams(ReceiveSettings settings = {}) : settings(settings) {}

    ReceiveSettings settings;
    // By main SSRC; the map's order is the order of the timer step.
    std::map<Ssrc, StreamRx> streams;
    // SSRC -> highest extended number received on it.
    std::unordered_map<Ssrc, SeqNo> highest;
    struct CacheEntry {
        Instant last_used{};
        MidRid midrid;
        Ssrc main = 0;
    };
    std::unordered_map<Ssrc, CacheEntry> cache;
    // Whether some stream wants NACKs; unknown after a change, worked out
    // again by the next timer step.
    std::optional<bool> wants_nack = false;
    Instant last_sweep = already_happened();
    Instant last_nack = already_happened();
    halvern::log::RateLimit cap_log{10s};

    [[nodiscard]] StreamRx* get(Ssrc ssrc);
};

// The stream of `ssrc`, made (paused, with the session's pause timeout) when
// there is none; an existing one takes the RTX SSRC when one is given.
// Nothing when the session already holds `kMaxStreamsRx` streams: the caller
// drops the packet.
StreamRx* new_stream_rx(ReceiveStreams& rx, Instant now, Ssrc ssrc, std::optional<Ssrc> rtx, const MidRid& midrid,
                        bool suppress_nack);

void set_stream_rx_rtx(StreamRx& stream, Ssrc rtx);

// The stream that `ssrc` (main or RTX) belongs to.
[[nodiscard]] std::optional<StreamLookup> find_stream_rx(ReceiveStreams& rx, Instant now, Ssrc ssrc);

// Binds an SSRC not seen before that arrived on a known mid (and rid): the
// stream of that mid/rid takes it as its new main SSRC, once (an older SSRC
// does not switch it back), dropping what it knew of the old one and the
// media's buffers of that rid.
StreamRx* stream_rx_for_packet(ReceiveStreams& rx, Instant now, const MidRid& midrid, Ssrc ssrc,
                               std::optional<Ssrc> rtx, RxMedia& media, bool suppress_nack);

// The extended number a packet will get, with no register made and nothing
// recorded: what the receive path needs before the packet is authenticated.
[[nodiscard]] SeqNo extended_seq_for_packet(const ReceiveStreams& rx, const StreamRx& stream, Ssrc ssrc,
                                            std::uint16_t seq, bool is_rtx);

// The same, making the register of the packet's kind when the stream has
// none and taking the preset high part. The caller then runs
// `record_max_seq`.
SeqNo register_for_packet(ReceiveStreams& rx, StreamRx& stream, Ssrc ssrc, std::uint16_t seq, bool is_rtx);

void record_max_seq(ReceiveStreams& rx, Ssrc ssrc, SeqNo seq);

struct Received {
    std::uint64_t rtp_time = 0;  // extended
    std::uint32_t clock_rate = 0;
    bool is_new = false;
};

// Records one packet on the register of its kind, which must exist.
Received register_received(StreamRx& stream, Instant now, std::uint32_t rtp_time, std::uint32_t clock_rate,
                           bool is_rtx, SeqNo seq);

// The original packet of an RTX packet: `header` takes the original number,
// the main SSRC, `original_pt` and the repaired rid as its rid; gives the
// payload behind the two bytes of the original number.
[[nodiscard]] std::span<const std::uint8_t> stream_rx_repair_rtx(const StreamRx& stream, RtpHeader& header,
                                                                 std::span<const std::uint8_t> payload,
                                                                 Pt original_pt);

// The record of one received packet, carrying the stream's sender info at
// the packet's clock rate.
[[nodiscard]] RtpPacket stream_rx_packet_record(StreamRx& stream, const RtpHeader& header, Payload payload,
                                                Instant arrival, SeqNo seq, std::uint64_t rtp_time,
                                                std::uint32_t clock_rate, bool nackable);

// The timer step of the receive streams: keyframe and REMB requests,
// receiver reports (each with an RRTR XR) when due, the NACK pass every
// 33 ms while some stream wants NACKs, the pause check and the cache sweep.
// What it builds goes to the back of `out`.
void stream_rx_timeout(ReceiveStreams& rx, Instant now, Ssrc feedback_ssrc, const BeginningOfTime& time_base,
                       std::deque<rtcp::Rtcp>& out);

// The earliest instant the timer step has work for: a receiver report, the
// NACK tick while some stream may be NACKed, the first pause deadline in the
// map's order.
[[nodiscard]] std::optional<Instant> stream_rx_next_timeout(const ReceiveStreams& rx);

struct PauseChange {
    Ssrc ssrc = 0;
    MidRid midrid;
    bool paused = false;
};
// The first stream whose pause state flipped since the session last asked;
// its flag is cleared.
[[nodiscard]] std::optional<PauseChange> take_pause_change(ReceiveStreams& rx);

// "MidRid(mid, rid)" for log lines.
[[nodiscard]] std::string midrid_text(const MidRid& m);

}  // namespace pelago::streams
