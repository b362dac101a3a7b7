#pragma once
// The durations that bound one signalling connection, fixed for the life of
// the process and passed whole to the opening, the handshake and the pump.

#include <chrono>

#include "base/time.hpp"

namespace halvern::transport::signaling {

struct SignalingLimits {
    // One deadline over the name lookup, TCP, TLS and the upgrade.
    base::Duration open = std::chrono::seconds(10);
    // The longest silence between two frames during the handshake.
    base::Duration handshake_silence = std::chrono::seconds(10);
    // The pump's silence limit once the backend's JSON pings come often ...
    base::Duration silence_short = std::chrono::seconds(20);
    // ... and at its start, or while they come rarely.
    base::Duration silence_long = std::chrono::seconds(45);
    // Two pings at most this far apart come often.
    base::Duration fast_cadence = std::chrono::seconds(10);
    // Two pings closer than this are a backlog and are not judged.
    base::Duration backlog_gap = std::chrono::seconds(1);
    // The longest one write may take.
    base::Duration send = std::chrono::seconds(10);
};

}  // namespace halvern::transport::signaling
