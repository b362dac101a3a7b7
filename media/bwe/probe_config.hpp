#pragma once
// A bandwidth probe as the probe controller asks for it and the pacer runs
// it: a burst of padding at `target_bitrate` for at least `target_duration`
// and `min_packet_count` packets, its requests at least `min_probe_delta`
// apart. Every packet of the burst carries the cluster id in the send
// register, so that the feedback about it can be credited to the probe.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "media/common/time.hpp"
#include "media/rtcp/twcc/ids.hpp"

namespace pelago::bwe {

using rtcp::TwccClusterId;

enum class ProbeKind : std::uint8_t { Initial, Exponential, IncreaseAlr, PeriodicAlr, LargeDrop, Stagnant };

[[nodiscard]] std::string_view text(ProbeKind kind);

struct ProbeClusterConfig {
    TwccClusterId cluster{};
    double target_bitrate = 0;
    Duration target_duration{};
    std::uint64_t min_packet_count = 0;
    Duration min_probe_delta{};
    ProbeKind kind = ProbeKind::Initial;

    // Bytes the cluster must send: round(target_duration x target_bitrate / 8).
    [[nodiscard]] std::uint64_t min_bytes() const;

    friend bool operator==(const ProbeClusterConfig&, const ProbeClusterConfig&) = default;
};

// A duration as the probe texts show it: milliseconds with their fraction,
// then "ms" ("15ms", "2.5ms").
[[nodiscard]] std::string duration_text(Duration d);

// "ProbeClusterConfig { cluster: 3, target_bitrate: 3000000, target_duration: 15ms, min_packet_count: 5,
// min_probe_delta: 2ms, kind: Initial }".
[[nodiscard]] std::string debug_text(const ProbeClusterConfig& config);

}  // namespace pelago::bwe
