/*
 * Works out how many bytes a probe must send and renders its settings as text, with debug_text
 * built on the two smaller text helpers.
 */
#include "media/bwe/probe_config.hpp"

#include <cmath>

#include <fmt/format.h>

namespace pelago::bwe {

std::string duration_text(Duration d) {
    return fmt::format("{}ms", std::chrono::duration<double, std::milli>(d).count());
}

std::string_view text(ProbeKind kind) {
    switch (kind) {
        case ProbeKind::Initial: return "Initial";
        case ProbeKind::Exponential: return "Exponential";
        case ProbeKind::IncreaseAlr: return "IncreaseAlr";
        case ProbeKind::PeriodicAlr: return "PeriodicAlr";
        case ProbeKind::LargeDrop: return "LargeDrop";
        case ProbeKind::Stagnant: return "Stagnant";
    }
    return "Initial";
}

std::uint64_t ProbeClusterConfig::min_bytes() const {
    // 15 ms at 3 Mbit/s gives 5625 bytes; rounding keeps a product just under a whole number from
    // losing a byte.
    const double bytes = std::round(std::chrono::duration<double>(target_duration).count() * target_bitrate / 8);
    // A negative or NaN product gives 0, as converting it to unsigned would be undefined.
    return bytes > 0 ? static_cast<std::uint64_t>(bytes) : 0;
}

std::string debug_text(const ProbeClusterConfig& c) {
    // Doubled braces print as single literal ones.
    return fmt::format(
        "ProbeClusterConfig {{ cluster: {}, target_bitrate: {}, target_duration: {}, min_packet_count: {}, "
        "min_probe_delta: {}, kind: {} }}",
        static_cast<std::uint64_t>(c.cluster), c.target_bitrate, duration_text(c.target_duration), c.min_packet_count,
        duration_text(c.min_probe_delta), text(c.kind));
}

}  // namespace pelago::bwe
