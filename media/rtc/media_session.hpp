#pragma once
// The media session inside one `Rtc`: its media lines, send and receive
// streams, RTCP feedback queues, the bandwidth estimator's slot, the
// raw-packet mirror and the closing flag, with the operations the session
// object's input, output and timer steps call on it.
//
// The send and receive streams are the stream layer's records; the send
// path (`media/rtc/send`) sends, paces and handles RTCP over the same state,
// viewed through `send_view`. The timer step packetizes the writer's frames,
// builds the session's own feedback and drives the estimator and the pacer;
// the receive path authenticates each packet before it changes any stream,
// register or route.

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/random.hpp"
#include "media/bwe/send_side_estimator.hpp"
#include "media/packet/packetizer.hpp"
#include "media/packet/red.hpp"
#include "media/pacer/pacer.hpp"
#include "media/pacer/queue.hpp"
#include "media/rtc/send/send_state.hpp"
#include "media/rtcp/twcc/recv_register.hpp"
#include "media/rtcp/twcc/send_register.hpp"
#include "media/rtp/time_base.hpp"
#include "media/streams/depack_intake.hpp"
#include "media/streams/stream_rx.hpp"
#include "media/streams/stream_tx.hpp"
#include "media/common/ids.hpp"
#include "media/common/media_time.hpp"
#include "media/common/time.hpp"
#include "media/format/payload_params.hpp"
#include "media/rtc/error.hpp"
#include "media/rtc/frame_payloads.hpp"
#include "media/rtc/event.hpp"
#include "media/rtcp/packets.hpp"
#include "media/rtp/extension.hpp"
#include "media/rtp/header.hpp"
#include "media/srtp/context.hpp"
#include "media/streams/rtp_packet.hpp"

namespace pelago {

// The session's internal padding and probe stream is the pacer's: "~]probe"
// and nine zero bytes, which no mid read from SDP can equal.
using pacer::probe_mid;

// One frame waiting in a media's payload queue for the packetizing step.
struct QueuedFrame {
    Pt pt = 0;
    std::optional<Rid> rid;
    MediaTime rtp_time;
    Instant wallclock{};
    // Not packetized before this instant (telephone-event packets).
    std::optional<Instant> earliest;
    ExtensionValues extensions;
    bool marker = false;
    std::shared_ptr<const std::vector<std::uint8_t>> data;
};

struct Media {
    Mid mid;
    std::size_t index = 0;
    MediaKind kind = MediaKind::Video;
    Direction direction = Direction::SendRecv;
    bool rejected = false;
    bool added_pending = false;
    bool changed_pending = false;
    std::optional<Simulcast> simulcast;
    std::string stream_id;
    std::string track_id;
    // The remote's payload-type order; fixed by the first offer that has one.
    std::vector<Pt> remote_pts;
    // The layers we send (none: no rids) and those we take (none: any).
    std::optional<std::vector<Rid>> send_rids;
    std::optional<std::vector<Rid>> recv_rids;
    // The line's header extensions that the session map holds at those ids.
    ExtensionMap extensions;
    // At most `kPayloadQueueLimit` frames, by sort instant.
    std::deque<QueuedFrame> payload_queue;
    // When the last telephone event written on this media ends.
    std::optional<Instant> last_event_end;
    // Frames of a payload whose entry has a RED number go out wrapped in
    // RED. Negotiation keeps a RED number only where both sides have one.
    bool redundancy = true;
};

inline constexpr std::size_t kPayloadQueueLimit = 512;
// Reported transport-wide arrivals kept for late packets.
inline constexpr std::size_t kTwccKeepReported = 100;
// Raw-packet copies held for the owner; past it the oldest go.
inline constexpr std::size_t kRawPacketLimit = 1024;

// The session's send and receive stream records are the stream layer's.
using StreamTx = streams::StreamTx;
using StreamRx = streams::StreamRx;

// What one media keeps for its frames: a packetizer per (payload type,
// rid) with the clock rate its RTP times are given in, and the
// depacketizing buffers of what it receives.
struct MediaWork {
    struct PacketizerEntry {
        std::unique_ptr<Packetizer> packetizer;
        std::uint32_t clock_rate = 0;
        // While the payload goes out in RED.
        std::optional<RedHistory> red;
    };
    std::map<std::pair<Pt, std::optional<Rid>>, PacketizerEntry> packetizers;
    streams::DepackBuffers depack;
};

// What the output step reads of the bandwidth estimator: its recent target
// estimates, the mark that they changed, the last average it reported and
// the send target of this moment.
struct EstimatorSlot {
    static constexpr Duration kHistorySpan = std::chrono::seconds(3);
    double start_bitrate = 0;
    std::vector<double> history;
    bool estimate_changed = false;
    std::optional<double> last_reported_average;
    std::optional<double> send_target;
    // When each entry of `history` was made.
    std::vector<Instant> history_at;
    // When the send target was last noted: the newest entry stands until
    // then.
    std::optional<Instant> noted_at;
};

// The data-channel m-line.
struct AppLine {
    Mid mid;
    std::size_t index = 0;
};

struct Session {
    std::uint64_t id = 0;  // below 2^62: the o= line's session id
    ExtensionMap extensions;
    CodecConfig codec_config;
    std::optional<AppLine> app;
    // Transport-wide feedback is on: both sides have the extension and a
    // payload asks for it. Never switched off again.
    bool twcc_feedback = false;
    bool rtp_mode = false;
    // Statistics are produced: send streams keep loss samples.
    bool stats = false;
    // The resend store's size limits of new send streams, by kind.
    std::size_t rtx_cache_audio = 100;
    std::size_t rtx_cache_video = 2000;
    // How many packets back the RED blocks of each packet reach; empty: 1.
    std::vector<std::uint32_t> red_distances;
    // Set by the close step, never cleared: the session's timer work stops.
    bool closing = false;
    std::vector<Media> medias;
    // Keyed by SSRC; the table order is the order of the timer step.
    rtc::StreamTxMap streams_tx;
    // The padding and probe stream (SSRC 0); present while active.
    rtc::ProbeStream probe;
    streams::ReceiveStreams rx;
    // Per media mid: packetizers and depacketizing buffers.
    std::map<Mid, MediaWork> work;
    // The payloads and block memory of frames whose packets are all gone
    // (sent and out of the resend store), for the next frames. Shared with
    // the frames' payload blocks, which give both back when they go.
    std::shared_ptr<PayloadPool> payload_pool = std::make_shared<PayloadPool>();
    // RTCP waiting to be sent (new records at the back, transport-wide
    // feedback at the front) and waiting to be processed.
    std::deque<rtcp::Rtcp> feedback_tx;
    std::deque<rtcp::Rtcp> feedback_rx;
    std::optional<EstimatorSlot> estimator;
    std::optional<bwe::SendSideEstimator> bwe;
    // The owner's wish for the send rate (bits per second).
    std::optional<double> desired_bitrate;
    pacer::Pacer pacer{pacer::NullPacer{}};
    // Keyed by DTLS: what arrives is unprotected with the first, what
    // leaves protected with the second.
    std::optional<srtp::SrtpContext> srtp_rx;
    std::optional<srtp::SrtpContext> srtp_tx;
    rtc::SendSettings send_settings;
    rtc::SendBuffer send_buffer;
    rtc::RrtrRegister rrtr;
    rtcp::TwccSendRegister twcc_tx;
    std::uint64_t twcc_next_seq = 0;
    rtcp::TwccRecvRegister twcc_rx{kTwccKeepReported};
    Instant last_twcc = already_happened();
    // Receive-side transport-wide counts saved at the last statistics.
    std::uint64_t twcc_saved_expected = 0;
    std::uint64_t twcc_saved_received = 0;
    // The sender SSRC of feedback while no send stream exists; 0 until
    // chosen.
    Ssrc feedback_ssrc = 0;
    streams::DepackSettings depack_settings;
    // The parameters of the probe traffic received on SSRC 0.
    std::optional<PayloadParams> probe_params;
    // Where received packets are decrypted; grows to the largest seen.
    std::vector<std::uint8_t> rx_scratch;
    streams::IntakeLimits intake_limits;
    // Receive streams whose latest sender report is not yet announced.
    std::vector<Ssrc> sender_reports_pending;
    // With the raw-packet mirror on; the send path's records, so the send
    // path fills the same queue. Bounded: the oldest go first, counted.
    std::optional<std::deque<rtc::RawPacket>> raw_packets;
    std::uint64_t raw_packets_dropped = 0;
    std::optional<rtcp::AppSpecificFeedback> app_feedback;
    std::optional<streams::RtpPacket> pending_rtp;  // RTP mode
    // The latest instant the session was driven with.
    Instant now = already_happened();
    // Random source for SSRCs and the streams' first numbers.
    halvern::base::SeededRandom random{1};
    std::uint64_t bytes_rx = 0;
    std::uint64_t bytes_tx = 0;
};

// The receive side's reading of one media and its buffers.
class RxMediaView final : public streams::RxMedia {
public:
    RxMediaView(const Media& m, streams::DepackBuffers& buffers) : media_(&m), buffers_(&buffers) {}
    [[nodiscard]] const Mid& mid() const override { return media_->mid; }
    [[nodiscard]] bool receives() const override {
        return media_->direction == Direction::RecvOnly || media_->direction == Direction::SendRecv;
    }
    [[nodiscard]] bool is_audio() const override { return media_->kind == MediaKind::Audio; }
    [[nodiscard]] streams::DepackBuffers& depack_buffers() override { return *buffers_; }

private:
    const Media* media_;
    streams::DepackBuffers* buffers_;
};

// The session timer step; does nothing once the session is closing. Fails
// when a queued frame has no send stream or cannot be packetized.
[[nodiscard]] std::expected<void, RtcError> handle_session_timeout(Session& session, Instant now,
                                                                   const BeginningOfTime& time_base);
// The packetizing step: at most one queued frame per media into its send
// stream's queue.
[[nodiscard]] std::expected<void, RtcError> packetize_step(Session& session, Instant now,
                                                           const BeginningOfTime& time_base);
// The largest payload a packetizer may give for a frame of `media` on the
// stream of `rid` with `frame`'s extension values: what is left of the MTU
// after the RTP header with the media's extensions as the send path writes
// them, the SRTP tag and the two
// bytes a resend puts in front, so that every protected datagram fits.
[[nodiscard]] std::size_t payload_room(const Session& session, const Media& media, const std::optional<Rid>& rid,
                                       const ExtensionValues& frame, const BeginningOfTime& time_base);
// The send target: the delay-based estimate while the loss controller is
// inactive, else that estimate bounded by the loss-based one.
[[nodiscard]] std::optional<double> session_send_target(const bwe::SendSideEstimator& estimator);
// One received RTP datagram with its parsed header. Nothing changes until
// SRTP has accepted the packet.
void handle_rtp(Session& session, Instant now, const RtpHeader& header, std::span<const std::uint8_t> datagram,
                const BeginningOfTime& time_base);
// The send instant an absolute-send-time value stands for (read as the
// far-past instant plus its position in the 64-second cycle of wall-clock
// time): the latest instant not after `now` at that position.
[[nodiscard]] Instant abs_send_instant(const BeginningOfTime& base, Instant stored, Instant now);
// One received RTCP datagram; every problem is logged and dropped inside.
void handle_rtcp(Session& session, Instant now, std::span<const std::uint8_t> datagram,
                 const BeginningOfTime& time_base);
// Empties both feedback queues.
void clear_feedback_queues(Session& session);
// The close step on a send stream: queued and resendable packets dropped, counters cleared.
void close_stream_tx(StreamTx& stream);
// The earliest of the session's timers; while closing, "at once" when
// feedback waits and none otherwise.
[[nodiscard]] std::optional<Instant> next_stream_timeout(Session& session, Instant now,
                                                         const BeginningOfTime& time_base);
// The session's next datagram for the send address: queued feedback first,
// then paced media. Without a send context nothing can be protected, so
// queued feedback is dropped.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> poll_packet(Session& session, Instant now,
                                                                   const BeginningOfTime& time_base);
// The next complete received frame.
[[nodiscard]] std::expected<std::optional<event::MediaData>, RtcError> pop_depacketized(Session& session,
                                                                                        Instant now);
// The pacer's rates from the estimator's present state.
void update_pacer_rates(Session& session, const BeginningOfTime& time_base);
// Appends one raw-packet copy, dropping (and counting) the oldest past the
// bound.
void push_raw_packet(Session& session, rtc::RawPacket packet);

// The close step's goodbyes: one BYE per 31 SSRCs of the send streams (each
// followed by its RTX SSRC), in table order; none without SSRCs.
void queue_goodbyes(Session& session);
// The send stream of the mid, the probe mid when the probe stream is present.
[[nodiscard]] const StreamTx* find_media(const Session& session, const Mid& mid);

// The first media the estimator may pad on: not rejected, sending, with the
// transport-wide sequence number among its extensions; with the first
// payload type of its kind among the remote's that asks for transport-wide
// feedback. None when that first such media has no such payload type.
struct PaddingTarget {
    const Media* media = nullptr;
    Pt pt = 0;
};
[[nodiscard]] std::optional<PaddingTarget> find_padding_target(const Session& session);
[[nodiscard]] const Media* padding_target(const Session& session);
// The send target of this timer step into the slot: the target itself, a
// history entry when it changed, and the entries older than the history's
// span dropped (the newest always kept).
void note_send_target(EstimatorSlot& slot, std::optional<double> target, Instant now);
// The estimate report rule: the average of the history (the mean of its
// entries, or of its targets weighed by how long each stood, whichever is
// higher), never above its newest target, when it changed enough to be
// reported (and then it becomes the last reported one).
[[nodiscard]] std::optional<double> estimate_report(EstimatorSlot& slot);
// The session's marks, in the output step's order, as the next event:
// raw packets, application feedback, paused streams, the RTP-mode packet,
// keyframe requests, sender reports, REMB, media added or changed.
[[nodiscard]] std::optional<Event> poll_session_event(Session& session);

}  // namespace pelago
