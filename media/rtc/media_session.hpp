#pragma once
// The media session inside one `Rtc`: its media lines, send and receive
// streams, RTCP feedback queues, the bandwidth estimator's slot, the
// raw-packet mirror and the closing flag, with the operations the session
// object's input, output and timer steps call on it.
//
// What the session object itself relies on is built here in full: the
// closing flag, the outgoing feedback queue and its goodbye packets, the
// media marks (`added_pending`, `changed_pending`), the stream marks and
// the scan that turns them into events, the estimator's report rule. The
// media work proper (RTP receive and depacketizing, RTCP handling,
// packetizing, pacing, estimation) runs behind the same calls; until a
// stream exists there is nothing for it to do, and these bodies do that.

#include <cstdint>
#include <deque>
#include <memory>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "media/pacer/queue.hpp"
#include "media/common/ids.hpp"
#include "media/common/media_time.hpp"
#include "media/common/time.hpp"
#include "media/format/payload_params.hpp"
#include "media/rtc/error.hpp"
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
    // The media can carry the transport-wide sequence number and a codec
    // that asks for its feedback: the estimator may pad and probe on it.
    bool transport_cc = false;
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
};

inline constexpr std::size_t kPayloadQueueLimit = 512;

struct StreamTx {
    Mid mid;
    std::optional<Rid> rid;
    Ssrc ssrc = 0;
    std::optional<Ssrc> rtx;
    std::optional<KeyframeRequestKind> pending_keyframe;
    std::optional<double> pending_remb;  // bits per second
    std::uint64_t bytes = 0;
    std::uint64_t packets = 0;
    std::uint64_t firs = 0;
    std::uint64_t plis = 0;
    std::uint64_t nacks = 0;
    Instant last_activity{};
};

struct StreamRx {
    Ssrc ssrc = 0;
    std::optional<Ssrc> rtx;
    MidRid mid_rid;
    bool paused = false;
    bool paused_changed = false;
    std::optional<std::pair<rtcp::SenderInfo, Instant>> sender_report;
    bool sender_report_announced = true;
};

// What the output step reads of the bandwidth estimator: its recent target
// estimates, the mark that they changed, the last average it reported and
// the send target of this moment.
struct EstimatorSlot {
    double start_bitrate = 0;
    std::vector<double> history;
    bool estimate_changed = false;
    std::optional<double> last_reported_average;
    std::optional<double> send_target;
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
    // Set by the close step, never cleared: the session's timer work stops.
    bool closing = false;
    std::vector<Media> medias;
    std::vector<StreamTx> streams_tx;
    StreamTx probe;
    bool probe_present = false;
    std::vector<StreamRx> streams_rx;
    // RTCP waiting to be sent (new records at the back, transport-wide
    // feedback at the front) and waiting to be processed.
    std::deque<rtcp::Rtcp> feedback_tx;
    std::deque<rtcp::Rtcp> feedback_rx;
    std::optional<EstimatorSlot> estimator;
    // With the raw-packet mirror on; the send path's records, so the send
    // path fills the same queue.
    std::optional<std::deque<rtc::RawPacket>> raw_packets;
    std::optional<rtcp::AppSpecificFeedback> app_feedback;
    std::optional<streams::RtpPacket> pending_rtp;  // RTP mode
    std::uint64_t bytes_rx = 0;
    std::uint64_t bytes_tx = 0;
};

// The session timer step; does nothing once the session is closing.
[[nodiscard]] std::expected<void, RtcError> handle_session_timeout(Session& session, Instant now);
// One received RTP datagram with its parsed header.
void handle_rtp(Session& session, Instant now, const RtpHeader& header, std::span<const std::uint8_t> datagram);
// One received RTCP datagram; every problem is logged and dropped inside.
void handle_rtcp(Session& session, Instant now, std::span<const std::uint8_t> datagram);
// Empties both feedback queues.
void clear_feedback_queues(Session& session);
// Drops the stream's queued and resendable packets and clears its counters.
void reset_stream_tx(StreamTx& stream);
// The earliest of the session's timers; while closing, "at once" when
// feedback waits and none otherwise.
[[nodiscard]] std::optional<Instant> next_stream_timeout(const Session& session);
// The session's next datagram for the send address, protected with `tx`:
// queued feedback first, then paced media. Without a send context nothing
// can be protected, so queued feedback is dropped.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> poll_packet(Session& session, srtp::SrtpContext* tx,
                                                                   Instant now);
// The next complete received frame.
[[nodiscard]] std::expected<std::optional<event::MediaData>, RtcError> pop_depacketized(Session& session,
                                                                                        Instant now);

// The close step's goodbyes: one BYE per 31 SSRCs of the send streams (each
// followed by its RTX SSRC), in table order; none without SSRCs.
void queue_goodbyes(Session& session);
// The send stream of the mid, the probe mid when the probe stream is present.
[[nodiscard]] const StreamTx* find_media(const Session& session, const Mid& mid);

// The first media the estimator may pad on (not rejected, sending, with
// transport-wide feedback), if any.
[[nodiscard]] const Media* padding_target(const Session& session);
// The estimate report rule: the average of the history when it changed
// enough to be reported (and then it becomes the last reported one).
[[nodiscard]] std::optional<double> estimate_report(EstimatorSlot& slot);
// The session's marks, in the output step's order, as the next event:
// raw packets, application feedback, paused streams, the RTP-mode packet,
// keyframe requests, sender reports, REMB, media added or changed.
[[nodiscard]] std::optional<Event> poll_session_event(Session& session);

}  // namespace pelago
