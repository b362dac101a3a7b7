#pragma once
// Stand-in for what the peer connection driver will provide: the peer
// task's control message and the gauges it publishes, with exactly the
// shape the control task relies on. Replaced by the driver's own types when
// it lands.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <variant>

#include "base/runtime/channel.hpp"
#include "transport/playout/viewer_report.hpp"

namespace halvern::core::control {

struct SetBitrate {
    std::uint32_t kbps = 0;
    friend bool operator==(const SetBitrate&, const SetBitrate&) = default;
};
// Restart pelago's estimator on arrival.
struct Reanchor {
    std::uint32_t kbps = 0;
    friend bool operator==(const Reanchor&, const Reanchor&) = default;
};
// The same with its opening probes held to the cap.
struct ReanchorCapped {
    std::uint32_t kbps = 0;
    std::uint32_t cap_kbps = 0;
    friend bool operator==(const ReanchorCapped&, const ReanchorCapped&) = default;
};
// Restart right before the next video frame.
struct ReanchorBeforeFrame {
    std::uint32_t kbps = 0;
    friend bool operator==(const ReanchorBeforeFrame&, const ReanchorBeforeFrame&) = default;
};
struct ViewerVisibility {
    bool hidden = false;
    friend bool operator==(const ViewerVisibility&, const ViewerVisibility&) = default;
};

using PeerControl = std::variant<SetBitrate, Reanchor, ReanchorCapped, ReanchorBeforeFrame, ViewerVisibility,
                                 transport::playout::ViewerReport>;
inline constexpr std::size_t kPeerControlCapacity = 16;
using PeerControlSender = base::rt::Sender<PeerControl>;

// One value each, published by the peer task.
struct PeerGauges {
    std::atomic<std::uint32_t> send_queue_age_ms{0};
    // Media bytes that left for the viewer.
    std::atomic<std::uint64_t> bytes_sent{0};
    std::atomic<std::uint32_t> path_changes{0};
    // 0 unknown, 1 relay, 2 reflexive, 3 host.
    std::atomic<std::uint8_t> path_kind{0};
    // Encoded frames the peer task threw away.
    std::atomic<std::uint32_t> frames_withheld{0};
    std::atomic<std::uint32_t> egress_kbps{0};
    std::atomic<std::uint32_t> peer_floor_kbps{0};
};

}  // namespace halvern::core::control
