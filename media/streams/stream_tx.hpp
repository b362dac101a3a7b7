#pragma once
// `StreamTx`: one outgoing RTP stream of the session. It holds what the
// packetizers produced and the pacer has not yet released (`send_queue`),
// the recently sent packets the viewer may ask for again (`rtx_cache`), the
// resends its NACKs asked for, and the padding the pacer wants sent on it.
//
// When the pacer names the stream's queue the session asks it for exactly
// one packet (`poll_packet`): a resend while the RTX share allows one, else
// the stamped head of the queue, else spurious padding (a cached packet sent
// again) or blank padding. The session writes and protects the packet and
// then tells the stream it went out (`on_sent`) or was dropped
// (`on_dropped`); only then does a regular packet leave the queue and enter
// the cache.

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/random.hpp"
#include "media/common/ids.hpp"
#include "media/common/time.hpp"
#include "media/format/payload_params.hpp"
#include "media/pacer/queue.hpp"
#include "media/rtcp/packets.hpp"
#include "media/rtp/time_base.hpp"
#include "media/streams/resends.hpp"
#include "media/streams/keyframe_request.hpp"
#include "media/streams/rtp_packet.hpp"
#include "media/streams/rtx_cache.hpp"
#include "media/streams/send_queue.hpp"

namespace pelago::streams {

// The log target of the send streams: their packets, resends and keyframe
// requests.
inline constexpr std::string_view kSendTarget = "pelago::streams::send";

enum class StreamKind : std::uint8_t { Unknown, Audio, Video };

// Byte counts of the last second, with their running sum.
class ByteWindow {
public:
    static constexpr Duration kSpan = std::chrono::seconds(1);
    void push(Instant at, std::uint64_t bytes);
    // Drops the entries older than the span before `now`.
    void expire(Instant now);
    [[nodiscard]] std::uint64_t sum() const { return sum_; }
    [[nodiscard]] std::size_t size() const { return entries_.size(); }
    void clear();

private:
    struct Entry {
        Instant at;
        std::uint64_t bytes;
    };
    std::deque<Entry> entries_;
    std::uint64_t sum_ = 0;
};

// Settings a stream takes from its session at creation.
struct StreamTxSettings {
    // The largest packet the session sends; spurious padding stays 80 bytes
    // below it.
    std::size_t packet_size_limit = 1200;
    std::string log_session;
};

// What the stream gave for one poll. `seq_no` and `header` are the values
// to write; `payload` and `resent_seq` (the two bytes put in front of a
// resend's or spurious padding's payload) or `padding` make the body.
struct TxPacket {
    enum class Kind : std::uint8_t { Resend, Regular, Spurious, Blank };
    Kind kind = Kind::Regular;
    SeqNo seq_no = 0;
    RtpHeader header{};
    Payload payload;
    std::optional<std::uint16_t> resent_seq;
    // Blank padding: bytes wanted (the writer rounds them).
    std::size_t padding = 0;
    // Regular: whether it is cached once sent; its clock rate.
    bool nackable = false;
    std::uint32_t clock_rate = 0;

    [[nodiscard]] bool is_padding() const { return kind == Kind::Spurious || kind == Kind::Blank; }
    // Bytes after the header, before any padding the writer adds.
    [[nodiscard]] std::size_t body_len() const {
        return kind == Kind::Blank ? 0 : (resent_seq ? 2 : 0) + (payload ? payload->size() : 0);
    }
};

struct LossSample {
    SeqNo max_seq = 0;
    float fraction_lost = 0;
    // The report tells of an overflow that a withheld keyframe answers.
    bool answered = false;
};

struct StreamTx {
    static constexpr float kRtxRatioCap = 0.15f;

    Ssrc ssrc = 0;
    std::optional<Ssrc> rtx;
    Mid mid;
    std::optional<Rid> rid;
    SeqNo seq_no_rtx = 1;
    SeqNo seq_no_probe = 1;
    SeqNo last_media_seq_no = 0;
    // The number the next packetized packet takes.
    SeqNo next_seq_no = 1;
    SendQueue send_queue;
    RtxCache rtx_cache;
    ResendQueue resends;
    std::uint64_t padding = 0;
    std::optional<Pt> pt_for_padding;
    std::optional<bool> unpaced;
    std::optional<float> rtx_ratio_cap = kRtxRatioCap;
    ByteWindow media_window;
    ByteWindow rtx_window;
    float rtx_ratio = 0;
    Instant rtx_ratio_at = already_happened();

    std::uint64_t bytes_sent = 0;
    std::uint64_t bytes_resent = 0;
    std::uint64_t packets_sent = 0;
    std::uint64_t packets_resent = 0;
    std::uint64_t nacks_received = 0;
    std::uint64_t plis_received = 0;
    std::uint64_t firs_received = 0;

    std::optional<std::pair<std::uint32_t, Instant>> rtp_and_wallclock;
    std::uint32_t clock_rate = 0;
    StreamKind kind = StreamKind::Unknown;
    std::optional<std::string> cname;
    Instant last_sr = already_happened();
    Instant last_poll = already_happened();

    // What the viewer's RTCP told about the stream.
    std::optional<KeyframeRequestKind> pending_keyframe;
    // When the pending request is the stream's own, for packets the viewer
    // can no longer get: it waits while the path still drops packets (for a
    // keyframe sent into an overflowing queue loses packets of its own), a
    // second at most.
    std::optional<Instant> keyframe_for_loss;
    // The last regular number sent when a NACK for packets no longer kept
    // asked for a keyframe: that keyframe follows it and mends every loss up
    // to it, so only later losses ask again.
    std::optional<SeqNo> gone_asked_upto;
    // The first number of the latest keyframe written: the viewer needs
    // nothing sent before it any more, so nothing before it is resent.
    std::optional<SeqNo> keyframe_from;
    std::uint64_t nacked_gone = 0;  // NACKed numbers sent but no longer kept
    // Frames not sent while a keyframe for loss waited, and since when the
    // latest of them have been withheld.
    std::uint64_t frames_withheld = 0;
    std::optional<Instant> withholding_since;
    // The first number of the keyframe that ended the latest withholding:
    // the loss of what was sent before it is the overflow that keyframe
    // answers.
    std::optional<SeqNo> withheld_until;
    std::optional<double> remb_estimate;
    std::optional<Duration> rtt;
    std::optional<rtcp::ReceptionReport> remote_report;
    SeqNo remote_max_seq = 0;
    bool collects_loss_samples = true;
    std::vector<LossSample> loss_samples;
    bool reported_main = false;
    bool reported_rtx = false;

    std::size_t packet_size_limit = 1200;
    std::string log_session;

    [[nodiscard]] pacer::QueueId queue_id() const { return {mid, rid}; }
    [[nodiscard]] bool can_carry_padding() const { return (ssrc == 0 || rtx.has_value()) && pt_for_padding; }
};

// The longest a keyframe the stream asks for itself, for packets the viewer
// can no longer get, waits for the path to stop dropping packets.
inline constexpr Duration kLossKeyframeWait = std::chrono::seconds(1);
// The longest the stream's frames are withheld for that keyframe: a little
// longer than the wait, for a keyframe that never comes.
inline constexpr Duration kWithholdLimit = kLossKeyframeWait + std::chrono::milliseconds(250);

// Whether the stream withholds its frames at `now`. A withholding no frame
// has ended (the stream sent none since) is over at its limit.
[[nodiscard]] inline bool withholding(const StreamTx& s, Instant now) {
    return s.withholding_since && now - *s.withholding_since < kWithholdLimit;
}

// A stream with an empty queue and cache, random RTX and probe sequence
// numbers in 1..=32767 drawn from `random`, and an RTX share cap of 0.15.
[[nodiscard]] StreamTx new_stream_tx(Ssrc ssrc, std::optional<Ssrc> rtx, Mid mid, std::optional<Rid> rid,
                                     const StreamTxSettings& settings, halvern::base::RandomSource& random);

// Puts one packetised packet on the queue, unstamped. `wallclock` is the
// capture instant of its frame, paired with its RTP time for sender reports.
void write_rtp(StreamTx& stream, RtpPacket&& packet, Instant wallclock);

// The timer step's stamping: packets written since the last step enter the
// queue's accounting at `now`.
inline void stamp_queue(StreamTx& stream, Instant now) { stream.send_queue.stamp(now); }

// The entry among `params` that has `pt` as its payload type or its RED
// payload type.
[[nodiscard]] const PayloadParams* find_payload(std::span<const PayloadParams> params, Pt pt);

// One packet for the send path, or nothing: a resend, the stamped head of
// the queue, or padding. `params` are the payload entries of the stream's
// media. A regular packet whose payload type has no entry is released from
// the queue and dropped with a warning; nothing is sent in that call.
[[nodiscard]] std::optional<TxPacket> poll_packet(StreamTx& stream, Instant now,
                                                  std::span<const PayloadParams> params);

// The path drops more of what is sent than the RTX share would let us
// resend: the waiting resends are dropped, and a keyframe is asked for the
// losses they would have mended (none when a keyframe already mends them).
void give_up_resends(StreamTx& stream, Instant now);

// The packet `poll_packet` gave went out: counters and windows, the last
// poll time, the padding payload type and clock rate, and for a regular
// packet its release from the queue and its caching.
void on_sent(StreamTx& stream, const TxPacket& packet, Instant now);

// The packet could not be written: a regular packet leaves the queue
// uncached and uncounted.
void on_dropped(StreamTx& stream, const TxPacket& packet, Instant now);

// The NACK counter grows by one and every requested packet that the cache
// still holds is queued for resend. A requested packet that was sent but is
// no longer kept cannot reach the viewer any more, and its picture stays
// broken until a keyframe: a keyframe request becomes pending (a PLI's, when
// none is), once for every loss after the last such request.
void handle_nack(StreamTx& stream, const rtcp::Nack& nack, Instant now);

// Owed padding from the pacer; dropped when the stream cannot carry padding.
void add_padding(StreamTx& stream, std::uint64_t bytes);

// The stream's report interval has passed (or its kind is not known yet).
[[nodiscard]] bool sender_report_due(const StreamTx& stream, Instant now, Duration audio_interval,
                                     Duration video_interval);

// The sender report, and an SDES with its CNAME when it has one, appended to
// `out`; `last_sr` becomes `now`.
void create_sender_report(StreamTx& stream, Instant now, const BeginningOfTime& time_base,
                          std::deque<rtcp::Rtcp>& out);

// The RTP time of a sender report at `now`, from the last written packet's
// RTP time and wall clock, at the stream's clock rate.
[[nodiscard]] MediaTime sender_report_rtp_time(const StreamTx& stream, Instant now);

// What the stream presents to the pacer (runs the queue's accounting first).
[[nodiscard]] pacer::QueueState queue_state(StreamTx& stream, Instant now);

// Empties queue, cache, resends and owed padding; counters and sequence
// numbers stay.
void reset_stream_tx(StreamTx& stream);

}  // namespace pelago::streams
