#pragma once
// What the session control task hands to every quality tick.

#include <cstdint>
#include <optional>

namespace halvern::core::quality {

// A stats interval's summary of the viewer's receiver reports.
struct ReceiverReport {
    std::optional<std::uint32_t> rtt_ms;
    // A receiver report arrived during the interval; without one `rtt_ms`
    // is the last known.
    bool fresh = false;
    float loss = 0;  // fraction lost
    std::uint32_t nacks = 0;
    // The packets we sent in the interval, over which `loss` was counted;
    // 0 when not known.
    std::uint32_t packets = 0;
    friend bool operator==(const ReceiverReport&, const ReceiverReport&) = default;
};

struct TickInput {
    bool has_frame_stats = false;
    float frame_qp = 0;
    std::optional<float> max_qp{};
    std::optional<ReceiverReport> report{};
    std::uint32_t estimate_kbps = 0;
    std::uint32_t queue_age_ms = 0;
    std::uint32_t produced_kbps = 0;
    std::uint32_t egress_kbps = 0;
    std::uint32_t qp_frames = 0;
    std::uint32_t encoder_floor_kbps = 120;
    float encode_ms = 0;
    float spend = 0;
    float fps = 1;
    float drop = 0;
};

// What the session sent so far: encoded frames less those the peer threw
// away, and the encoded bytes.
struct DeliverySample {
    std::uint64_t frames = 0;
    std::uint64_t bytes = 0;
};

// The viewer's latest delivery figures.
struct ViewerDeliveryReport {
    std::optional<std::uint64_t> viewer_ms;
    std::uint64_t age_us = 0;
    std::uint64_t received = 0;
};

}  // namespace halvern::core::quality
