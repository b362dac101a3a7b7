#pragma once
// Stand-in for what the session driver will provide: the cells it keeps
// from pelago's estimate and the viewer's receiver reports for the control
// task, with exactly the shape the control task relies on. Replaced by the
// driver's own record when it lands.

#include <atomic>
#include <cstdint>

namespace halvern::core::control {

inline constexpr std::uint32_t kNoneCell = UINT32_MAX;

struct ControlInputs {
    std::atomic<std::uint32_t> estimate_kbps{0};
    // Moves on with every stats interval.
    std::atomic<std::uint64_t> stats_interval{0};
    std::atomic<std::uint32_t> rtt_ms{kNoneCell};
    // Hundredths of a percent; none when no receiver report came in the
    // interval.
    std::atomic<std::uint32_t> loss_hundredths_pct{kNoneCell};
    std::atomic<std::uint64_t> plis{0};
    // The receiver report's interarrival jitter in tenths of a millisecond;
    // 0: none.
    std::atomic<std::uint32_t> jitter_tenths_ms{0};
    std::atomic<std::uint64_t> nacks{0};
};

}  // namespace halvern::core::control
