/*
 * Tracks whether the viewer can still decode what is sent, and decides per frame between writing
 * and dropping. A frame meets the send-queue guard first and the hold decision second; the order
 * matters because the hold lets keyframes through, so only the guard can stop one while the queue
 * is too old. Losses go through frame_not_sent, which opens the broken chain, and a written
 * keyframe closes it. Keyframe requests leave through the event channel without waiting. FrameHold
 * carries the state between calls and has no lock of its own.
 */
#include "transport/webrtc/keyframe_hold.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/log/log.hpp"
#include "transport/webrtc/log_target.hpp"

namespace halvern::transport::webrtc {
namespace {

// Stops at the largest value, so a long outage cannot wrap a count back to zero.
void add(std::uint32_t& n) {
    if (n != UINT32_MAX) ++n;
}

}  // namespace

std::string_view chain_break_name(ChainBreak why) {
    switch (why) {
        case ChainBreak::Breaker: return "breaker";
        case ChainBreak::BeforeConnect: return "before_connect";
        case ChainBreak::NoVideo: return "no_video";
        case ChainBreak::WriteError: return "write_error";
    }
    return "breaker";
}

void frame_not_sent(FrameHold& h, ChainBreak why, Instant now) {
    BrokenChain& c = h.chain;
    if (!c.broken_at) {
        // The first loss fixes the cause and the start time, and counts itself as lost. Later
        // losses only raise the count, even when their cause differs. The empty last_asked_at
        // makes the next held delta frame ask at once.
        c = BrokenChain{now, std::nullopt, 1, 0, 0, why};
        HLOG_DEBUG(kTarget,
                   "the viewer's reference chain is broken: an encoded frame did not reach pelago, so delta frames are "
                   "held from the next writable frame until a keyframe",
                   {"why", chain_break_name(why)});
        return;
    }
    add(c.lost);
    HLOG_TRACE(kTarget, "another encoded frame not sent", {"why", chain_break_name(why)});
}

void frame_before_connect(FrameHold& h, Instant now) {
    if (++h.before_connect_frames == 1) HLOG_DEBUG(kTarget, "frames are arriving before the connection is up; not sent");
    frame_not_sent(h, ChainBreak::BeforeConnect, now);
}

void no_h264_route(FrameHold& h, std::string_view reason, Instant now) {
    ++h.no_route_frames;
    // Warns on frames 1, 100, 200 and so on, since a missing route would otherwise log a warning
    // for each frame.
    if (h.no_route_frames == 1 || h.no_route_frames % 100 == 0) {
        HLOG_WARN(kTarget, "encoded frames are not being sent: the negotiation left no way to send H.264",
                  {"why", reason}, {"frames", h.no_route_frames});
    }
    frame_not_sent(h, ChainBreak::NoVideo, now);
}

Verdict send_queue_guard(FrameHold& h, FrameHoldLinks links, std::uint32_t age_ms, bool keyframe,
                         std::uint32_t in_flight_bytes, Instant now) {
    // The two limits keep the guard from flapping. Ages of 1001, 600, 151 and 150 ms in a row give
    // drop, drop, drop, write: 600 would have passed before discarding began, but not after.
    if (!h.discarding) {
        if (age_ms <= kDiscardAboveMs) return Verdict::Write;
        h.discarding = true;
        h.discarded = 1;
        links.frames_withheld.fetch_add(1, std::memory_order_relaxed);
        HLOG_WARN(kTarget, "send queue past its hard limit: discarding until it drains", {"queue_ms", age_ms},
                  {"in_flight", in_flight_bytes}, {"estimate_kbps", h.estimate_kbps});
        frame_not_sent(h, ChainBreak::Breaker, now);
        return Verdict::Drop;
    }
    if (age_ms > kResumeAtOrBelowMs) {
        // Keyframes are discarded here too. These frames count as lost in the chain, not as held,
        // because they do not reach the hold decision.
        add(h.discarded);
        links.frames_withheld.fetch_add(1, std::memory_order_relaxed);
        frame_not_sent(h, ChainBreak::Breaker, now);
        return Verdict::Drop;
    }
    HLOG_INFO(kTarget,
              "send queue drained; resuming — the discarded frames broke the viewer's reference chain, so delta "
              "frames are held until a keyframe",
              {"queue_ms", age_ms}, {"discarded", h.discarded}, {"keyframe", keyframe});
    h.discarding = false;
    h.discarded = 0;
    // Write here only lets the frame go on to the hold decision, which still drops it if it is a
    // delta frame, as the chain is broken.
    return Verdict::Write;
}

Verdict hold_decision(FrameHold& h, FrameHoldLinks links, bool keyframe, Instant now) {
    BrokenChain& c = h.chain;
    // A keyframe passes but leaves the chain broken until frame_written is called, so a keyframe
    // whose write fails does not release the delta frames after it.
    if (!c.broken_at || keyframe) return Verdict::Write;
    add(c.held);
    // A now earlier than the last request counts as not due. With delta frames every 33 ms, the
    // next request comes with the sixteenth frame after the last one, at 528 ms.
    bool due = !c.last_asked_at || (now >= *c.last_asked_at && now - *c.last_asked_at >= kAskEvery);
    if (due) {
        // Stamped before the offer, so a request the event queue refuses also waits out the full
        // interval.
        c.last_asked_at = now;
        add(c.asks);
    }
    links.frames_withheld.fetch_add(1, std::memory_order_relaxed);
    if (due) {
        ask_keyframe(h, links, c, now);
    } else {
        HLOG_TRACE(kTarget, "delta frame held: it references a frame the viewer never got",
                   {"why", chain_break_name(c.why)}, {"held", c.held});
    }
    return Verdict::Drop;
}

void frame_written(FrameHold& h, bool keyframe, Instant now) {
    BrokenChain& c = h.chain;
    if (!keyframe || !c.broken_at) return;
    HLOG_DEBUG(kTarget, "keyframe written: the viewer's reference chain is whole again",
               {"why", chain_break_name(c.why)}, {"lost", c.lost}, {"held", c.held},
               {"broken_ms", base::whole_ms(now - *c.broken_at)}, {"asks", c.asks});
    // Only broken_at marks the chain as whole. The other fields keep old values until the next
    // break replaces the whole struct.
    c.broken_at.reset();
}

void ask_at_connection_up(FrameHold& h, FrameHoldLinks links, Instant now) {
    if (!h.chain.broken_at) return;
    // Shares the timer with the hold decision, so a delta frame arriving right after the
    // connection comes up does not ask a second time.
    h.chain.last_asked_at = now;
    add(h.chain.asks);
    ask_keyframe(h, links, h.chain, now);
}

void ask_keyframe(FrameHold& h, FrameHoldLinks links, const BrokenChain& copy, Instant now) {
    auto offered = offer_peer_event(links.events, PeerEvent{event::KeyframeRequest{KeyframeBy::ChainBroken}});
    if (offered == Offered::Sent) {
        h.refused_warned = false;
        HLOG_DEBUG(kTarget,
                   copy.asks >= 2 ? "still no keyframe after asking: asking the encoder again"
                                  : "keyframe requested: the viewer's reference chain is broken, so delta frames are "
                                    "held until one arrives",
                   {"why", chain_break_name(copy.why)}, {"lost", copy.lost}, {"held", copy.held},
                   {"broken_ms", copy.broken_at ? base::whole_ms(now - *copy.broken_at) : 0}, {"asks", copy.asks});
        return;
    }
    // One warning covers a run of refusals; a request that gets through arms it again.
    if (h.refused_warned) return;
    h.refused_warned = true;
    HLOG_WARN(kTarget,
              fmt::format("keyframe request refused by the event queue; retried in {} ms while delta frames are held",
                          base::to_ms(kAskEvery)),
              {"error", offered == Offered::Full ? "the event queue is full" : "the event queue is closed"},
              {"why", chain_break_name(copy.why)}, {"held", copy.held});
}

std::uint32_t send_queue_age_ms(const std::optional<QueueSnapshot>& snapshot, Instant now) {
    // An outdated account reads as age 0, so a guard that is discarding resumes on it instead of
    // staying shut on an old figure.
    if (!snapshot || (now > snapshot->taken && base::to_ms(now - snapshot->taken) > 200)) return 0;
    if (!snapshot->oldest_unsent) return 0;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(base::whole_ms(now - *snapshot->oldest_unsent), UINT32_MAX));
}

void note_viewer_keyframe_request(FrameHold& h, std::string_view kind, Instant now) {
    if (h.kf_line_at && (now < *h.kf_line_at || now - *h.kf_line_at < std::chrono::seconds(1))) {
        add(h.kf_unlogged);
        return;
    }
    HLOG_DEBUG(kTarget, "viewer asked for a keyframe", {"kind", kind}, {"since_last_line", h.kf_unlogged});
    h.kf_line_at = now;
    h.kf_unlogged = 0;
}

bool viewer_heard(FrameHold& h, FrameHoldLinks links, bool media_up, Instant now) {
    // The time is recorded even while media is down, so a silence is measured from the last
    // datagram of any kind. The first datagram has nothing before it and asks for nothing.
    const std::optional<Instant> before = std::exchange(h.viewer_heard_at, now);
    if (!media_up || !before || now < *before || now - *before < kViewerSilence) return false;
    add(h.silences);
    const std::uint64_t silent_ms = base::whole_ms(now - *before);
    auto offered = offer_peer_event(links.events, PeerEvent{event::KeyframeRequest{KeyframeBy::ViewerHeardAgain}});
    // A refused request is not repeated by the next datagram: viewer_heard_at has already moved to
    // now, so the silence is over. The silence stays counted.
    if (offered != Offered::Sent) {
        HLOG_WARN(kTarget, "the viewer is heard again after a silence, but the event queue refused the keyframe request",
                  {"error", offered == Offered::Full ? "the event queue is full" : "the event queue is closed"},
                  {"silent_ms", silent_ms});
        return false;
    }
    HLOG_INFO(kTarget,
              "the viewer is heard again after a silence: asking the encoder for a keyframe, since the media sent "
              "meanwhile may not have reached it",
              {"silent_ms", silent_ms}, {"silences", h.silences});
    return true;
}

}  // namespace halvern::transport::webrtc
