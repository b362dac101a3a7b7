#pragma once
// The session's steering of pelago's send-side estimator: the ceiling (the
// desired bitrate it may probe and pace up to) and re-anchors (a fresh
// estimator at a chosen estimate). Two hazards of the estimator are settled
// here: a ceiling rising from where pelago probes nothing is held while no
// video flows (its probes would be padding only), and a re-anchor holds the
// desired bitrate at half the probe cap for the new estimator's first
// timeout, so its opening probes are queued no higher than the cap.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "transport/webrtc/peer_state.hpp"

namespace halvern::transport::webrtc {

inline constexpr base::Duration kVideoFlowingWithin = std::chrono::milliseconds(250);
inline constexpr std::uint32_t kProbingFloorKbps = 3;

// Whether a frame was written at most 250 ms before `now`.
[[nodiscard]] bool video_flowing(const PeerState& peer, base::Instant now);

void set_bwe_ceiling(PeerState& peer, std::uint32_t kbps, base::Instant now);
[[nodiscard]] std::expected<void, RtcError> arm_reanchor(PeerState& peer, std::uint32_t kbps, base::Instant now);
// `applied` is "on-arrival", "at-once" or "before-frame".
[[nodiscard]] std::expected<void, RtcError> reanchor_bwe(PeerState& peer, std::uint32_t kbps,
                                                         std::optional<std::uint32_t> probe_cap,
                                                         std::string_view applied,
                                                         std::optional<base::Instant> armed_at, base::Instant now);
// The frame path's two steps before a frame that goes to the writer: the
// armed re-anchor (its failure logged, the frame written all the same),
// then a held ceiling handed over.
void before_video_frame(PeerState& peer, base::Instant now);

}  // namespace halvern::transport::webrtc
