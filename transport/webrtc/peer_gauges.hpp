#pragma once
// The gauges and counters a peer shares with its session's other tasks:
// the peer task writes them with plain atomic stores and additions (the
// encode thread also adds to `frames_in_flight_bytes`), the session's tasks
// only read them, and nobody waits on them.

#include <atomic>
#include <cstdint>

#include "transport/webrtc/peer_turn.hpp"

namespace halvern::transport::webrtc {

struct PeerGauges {
    std::atomic<std::uint32_t> video_in_flight_bytes{0};
    std::atomic<std::uint32_t> frames_in_flight_bytes{0};
    // The age of the oldest queued video packet.
    std::atomic<std::uint32_t> send_queue_age_ms{0};
    EgressGauges egress;  // egress_kbps, egress_peak_kbps
    // Bytes of every datagram the stack handed out for sending.
    std::atomic<std::uint64_t> bytes_sent{0};
    // Frames the send-queue guard discarded and delta frames held.
    std::atomic<std::uint32_t> frames_withheld{0};
    // RTCP NACK packets received from the viewer.
    std::atomic<std::uint64_t> viewer_nacks{0};
    std::atomic<std::uint32_t> path_changes{0};
    // 0 unknown, 1 relay, 2 reflexive, 3 host.
    std::atomic<std::uint8_t> path_kind{0};
    // Bytes written to the socket, and of them those to the viewer's relays.
    std::atomic<std::uint64_t> socket_bytes_total{0};
    std::atomic<std::uint64_t> socket_bytes_relay{0};
    // The least the encoder may be given, as the peer's ceiling sees it.
    std::atomic<std::uint32_t> peer_floor_kbps{0};
};

}  // namespace halvern::transport::webrtc
