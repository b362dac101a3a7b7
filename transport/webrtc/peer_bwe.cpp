#include "transport/webrtc/peer_bwe.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "transport/webrtc/detail/fields.hpp"
#include "transport/webrtc/log_target.hpp"

namespace halvern::transport::webrtc {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t to_u64(double v) {
    if (!(v > 0)) return 0;
    if (v >= 18446744073709551615.0) return kMax;
    return static_cast<std::uint64_t>(v);
}

std::uint64_t times(std::uint64_t a, std::uint64_t k) { return a > kMax / k ? kMax : a * k; }


std::string since_frame_ms(const PeerState& peer, base::Instant now) {
    if (!peer.media.last_frame_written_at) return "never";
    return fmt::format("{}", base::whole_ms(now - *peer.media.last_frame_written_at));
}

void hand_to_stack(PeerState& peer, double bps) {
    if (peer.rtc->has_bandwidth_estimator()) peer.rtc->set_desired_bitrate(bps);
}

}  // namespace

bool video_flowing(const PeerState& peer, base::Instant now) {
    const auto& last = peer.media.last_frame_written_at;
    if (!last) return false;
    const base::Duration since = now > *last ? now - *last : base::Duration::zero();
    return since <= kVideoFlowingWithin;
}

void set_bwe_ceiling(PeerState& peer, std::uint32_t kbps, base::Instant now) {
    auto& m = peer.media;
    const std::uint32_t prev = m.handed_kbps;
    m.desired_kbps = kbps;
    if (prev < kProbingFloorKbps && kbps >= kProbingFloorKbps && !video_flowing(peer, now)) {
        HLOG_DEBUG(kTarget,
                   "bwe ceiling set, held for the video: pelago probes nothing now and no frame is flowing, and in "
                   "its application-limited region a rising ceiling is a probe at once; it goes with the next frame "
                   "(with the re-anchor armed for it, if any)",
                   {"kbps", kbps}, {"pelago_kbps", prev}, {"since_frame_ms", since_frame_ms(peer, now)},
                   {"flowing_within_ms", 250}, {"armed_reanchor", m.armed_reanchor.has_value()});
        return;
    }
    HLOG_DEBUG(kTarget, "bwe ceiling set", {"kbps", kbps}, {"pelago_was_kbps", prev});
    m.handed_kbps = kbps;
    hand_to_stack(peer, static_cast<double>(kbps) * 1000.0);
}

std::expected<void, RtcError> arm_reanchor(PeerState& peer, std::uint32_t kbps, base::Instant now) {
    auto& m = peer.media;
    if (video_flowing(peer, now)) {
        HLOG_DEBUG(kTarget,
                   "bwe re-anchor for the next frame applied at once: a frame went out just before it arrived, so "
                   "the video it is for is already flowing",
                   {"kbps", kbps}, {"since_frame_ms", since_frame_ms(peer, now)}, {"flowing_within_ms", 250});
        return reanchor_bwe(peer, kbps, std::nullopt, "at-once", now, now);
    }
    if (m.armed_reanchor) {
        HLOG_DEBUG(kTarget, "bwe re-anchor re-armed: a newer one replaces the one still waiting for its frame",
                   {"kbps", kbps}, {"replaced_kbps", m.armed_reanchor->kbps},
                   {"armed_ms", base::whole_ms(now - m.armed_reanchor->armed_at)});
    }
    m.armed_reanchor = ArmedReanchor{kbps, now};
    HLOG_DEBUG(kTarget,
               "bwe re-anchor armed: applied right before the next video frame is handed to pelago, so the restarted "
               "estimator measures that video and not the padding before it",
               {"kbps", kbps}, {"since_frame_ms", since_frame_ms(peer, now)},
               {"estimate_kbps", peer.frame_hold.estimate_kbps});
    return {};
}

std::expected<void, RtcError> reanchor_bwe(PeerState& peer, std::uint32_t kbps, std::optional<std::uint32_t> probe_cap,
                                           std::string_view applied, std::optional<base::Instant> armed_at,
                                           base::Instant now) {
    auto& m = peer.media;
    const std::uint64_t init = to_u64(static_cast<double>(kbps) * 1000.0);
    const std::uint64_t desired = to_u64(static_cast<double>(m.desired_kbps) * 1000.0);
    const std::uint64_t asked = to_u64(static_cast<double>(probe_cap.value_or(kbps)) * 1000.0);
    const std::uint64_t twice = times(desired, 2);
    // Never above twice the ceiling; below that never under the estimate.
    const std::uint64_t cap = std::min(std::max(init, asked), twice);
    const std::uint64_t first = std::min(times(init, 3), twice);
    const std::uint64_t second = std::min(times(init, 6), twice);
    HLOG_DEBUG(kTarget,
               "bwe re-anchor: ceiling held at half the probe cap for one timeout, so the opening probes are queued "
               "no higher than it (the estimate itself, unless a re-probe asked for more)",
               {"init_kbps", init / 1000}, {"desired_kbps", desired / 1000}, {"held_desired_kbps", cap / 2000},
               {"probe_cap_kbps", cap / 1000}, {"asked_probe_cap_kbps", asked / 1000});
    const bool estimator = peer.rtc->has_bandwidth_estimator();
    if (estimator) {
        peer.rtc->set_desired_bitrate(static_cast<double>(cap / 2));
        peer.rtc->new_bandwidth_estimator(static_cast<double>(init));
    }
    auto fed = peer.rtc->handle_input(pelago::Timeout{now});
    // The ceiling comes back whatever the timeout gave: the stack is never
    // left at half the cap.
    if (estimator) peer.rtc->set_desired_bitrate(static_cast<double>(desired));
    const std::uint32_t prev = m.handed_kbps;
    m.handed_kbps = m.desired_kbps;
    if (!fed) return std::unexpected(std::move(fed.error()));
    if (prev != m.desired_kbps) {
        HLOG_DEBUG(kTarget, "bwe ceiling that waited for the video handed to pelago with the re-anchor",
                   {"desired_kbps", m.desired_kbps}, {"applied", applied});
    }
    HLOG_INFO(kTarget,
              "bwe re-anchored: pelago's estimator is restarted at kbps — on arrival, at once, or right before the "
              "frame it was armed for (applied) — and its opening probes are held to probe_cap_kbps instead of the "
              "bursts a bare reset fires (bare_reset_probes_kbps)",
              {"kbps", kbps}, {"asked_probe_cap_kbps", probe_cap ? fmt::format("{}", *probe_cap) : std::string("-")},
              {"applied", applied},
              {"armed_ms", armed_at ? fmt::format("{}", base::whole_ms(now - *armed_at)) : std::string("-")},
              {"estimate_was_kbps", peer.frame_hold.estimate_kbps}, {"probe_cap_kbps", cap / 1000},
              {"desired_kbps", m.desired_kbps},
              {"bare_reset_probes_kbps", fmt::format("{}/{}", first / 1000, second / 1000)});
    return {};
}

void before_video_frame(PeerState& peer, base::Instant now) {
    auto& m = peer.media;
    if (m.armed_reanchor) {
        const ArmedReanchor armed = *m.armed_reanchor;
        m.armed_reanchor.reset();
        if (auto done = reanchor_bwe(peer, armed.kbps, std::nullopt, "before-frame", armed.armed_at, now); !done) {
            HLOG_ERROR(kTarget,
                       "bwe re-anchor before the frame failed: pelago refused the timeout after the reset; the frame "
                       "is written all the same",
                       {"kbps", armed.kbps}, {"error", done.error().text()});
        }
    }
    if (m.handed_kbps != m.desired_kbps) {
        HLOG_DEBUG(kTarget, "bwe ceiling that waited for the video handed to pelago", {"desired_kbps", m.desired_kbps},
                   {"pelago_was_kbps", m.handed_kbps}, {"by", "before-frame"});
        m.handed_kbps = m.desired_kbps;
        hand_to_stack(peer, static_cast<double>(m.desired_kbps) * 1000.0);
    }
}

}  // namespace halvern::transport::webrtc
