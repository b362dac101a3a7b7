#pragma once
// What negotiation left for sending video, stated once per added video
// m-line: the payload types with their codecs, RTX pairing and feedback, a
// verdict on whether the stack's estimator can probe and retransmit, then
// whether the playout-delay extension was kept. Both only read and log: a
// missing feature is reported, never made up for.

#include <span>

#include "transport/webrtc/rtc_port.hpp"

namespace halvern::transport::webrtc {

// The payload lines, then exactly one verdict; a debug line alone when the
// session has no writer for `mid`.
void log_video_route(PeerRtc& rtc, const Mid& mid);

// The playout-delay line of the first of `lines` whose mid is `mid`, with
// the controller's settings; a debug line alone when there is none.
void log_playout_delay_negotiation(std::span<const MediaLine> lines, const Mid& mid);

}  // namespace halvern::transport::webrtc
