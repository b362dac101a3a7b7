// The video frame path: each encoded frame is written through the stack's
// writer for the video m-line, or not sent for a stated cause.

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "transport/webrtc/detail/fields.hpp"
#include "transport/webrtc/frame_time.hpp"
#include "transport/webrtc/log_target.hpp"
#include "transport/webrtc/peer_bwe.hpp"
#include "transport/webrtc/peer_task.hpp"

namespace halvern::transport::webrtc {

namespace {

// The first negotiated H.264 entry the video m-line lists.
std::optional<Pt> h264_payload_type(PeerState& peer, const Mid& mid) {
    peer.rtc->payload_params(mid, peer.media.params_scratch);
    for (const auto& p : peer.media.params_scratch) {
        if (p.spec.codec == pelago::Codec::H264) return p.pt;
    }
    return std::nullopt;
}

// Whether the frame goes to the writer; a frame that does not is handed to
// the hold as not sent. A written frame's buffer is the stack's.
bool write_one(PeerState& peer, PeerChannels& channels, EncodedFrame& frame, base::Instant now) {
    FrameHold& hold = peer.frame_hold;
    if (!peer.link.connected) {
        frame_before_connect(hold, now);
        return false;
    }
    if (!peer.media.video_mid) {
        no_h264_route(hold, "no video m-line was negotiated", now);
        return false;
    }
    const Mid mid = *peer.media.video_mid;
    if (!peer.rtc->has_media_writer(mid)) {
        no_h264_route(hold, "pelago has no writer for the video m-line", now);
        return false;
    }
    const auto pt = h264_payload_type(peer, mid);
    if (!pt) {
        no_h264_route(hold, "no H.264 payload type was negotiated", now);
        return false;
    }
    FrameHoldLinks links{channels.events, peer.gauges->frames_withheld};
    const auto in_flight = peer.gauges->video_in_flight_bytes.load();
    if (send_queue_guard(hold, links, peer.gauges->send_queue_age_ms.load(), frame.keyframe, in_flight, now) ==
        Verdict::Drop) {
        return false;
    }
    if (hold_decision(hold, links, frame.keyframe, now) == Verdict::Drop) return false;
    // The estimator restarted for this frame, and a ceiling held for the
    // video, go to pelago just before it.
    before_video_frame(peer, now);

    const playout::PlayoutPair pair = peer.media.playout.next_playout_pair(now);
    const PlayoutDelay delay{static_cast<std::uint32_t>(std::min<std::uint64_t>(pair.min_ms, UINT32_MAX)),
                             static_cast<std::uint32_t>(std::min<std::uint64_t>(pair.max_ms, UINT32_MAX))};
    const std::uint32_t rtp_ts = rtp_ts_of(frame.capture_ms);
    const std::int64_t wall_ms = peer.wall_unix_ms();
    if (wall_ms < 0) HLOG_TRACE(kTarget, "system clock before 1970: frame not anchored");
    if (peer.media.rtx_trace && wall_ms >= 0) {
        const std::int64_t capture = frame.capture_ms > static_cast<std::uint64_t>(INT64_MAX)
                                         ? INT64_MAX
                                         : static_cast<std::int64_t>(frame.capture_ms);
        trace_frame(*peer.media.rtx_trace, rtp_ts, frame.keyframe, wall_ms - capture);
    }
    if (frame.keyframe) {
        HLOG_DEBUG(kTarget, "keyframe handed to pelago", {"rtp_ts", rtp_ts}, {"bytes", frame.data.size()},
                   {"qp", detail::or_none(frame.qp)}, {"min_ms", delay.min_ms}, {"max_ms", delay.max_ms});
    }
    if (!peer.rtc->has_media_writer(mid)) {
        no_h264_route(hold, "pelago has no writer for the video m-line", now);
        return false;
    }
    // The capture as a monotonic instant: the frame's age before now.
    const base::Instant captured = capture_instant(now, wall_ms, frame.capture_ms);
    auto written = peer.rtc->write_media_buffer(
        mid, *pt, captured, pelago::MediaTime(media_time_90k(frame.capture_ms), 90'000), delay, std::move(frame.data));
    if (!written) {
        const std::string error = written.error().text();
        HLOG_TRACE(kTarget, fmt::format("media write failed: {}", error));
        auto& w = peer.turn.window;
        if (w.write_refusals < UINT64_MAX) ++w.write_refusals;
        w.last_write_refusal = error;
        frame_not_sent(hold, ChainBreak::WriteError, now);
        return false;
    }
    peer.media.last_frame_written_at = now;
    frame_written(hold, frame.keyframe, now);
    return true;
}

}  // namespace

bool write_video_frame(PeerState& peer, PeerChannels& channels, EncodedFrame&& frame) {
    auto& w = peer.turn.window;
    w.woke_media += 1;
    const base::Instant now = peer.now();
    const auto len = static_cast<std::uint32_t>(std::min<std::size_t>(frame.data.size(), UINT32_MAX));
    const bool written = write_one(peer, channels, frame, now);
    // Written or not, the frame is no longer in flight.
    auto& gauge = peer.gauges->frames_in_flight_bytes;
    std::uint32_t seen = gauge.load();
    while (!gauge.compare_exchange_weak(seen, seen > len ? seen - len : 0)) {
    }
    return written;
}

}  // namespace halvern::transport::webrtc
