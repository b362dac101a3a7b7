#pragma once
// A session's quality-control inputs: the peer's estimate and receiver
// report figures and the viewer's latency reports, written by the session's
// input-event task, read by the control task.

#include <atomic>
#include <cstdint>

namespace halvern::core::control {

inline constexpr std::uint32_t kNoneCell = UINT32_MAX;

// The control task's cells (these inputs, the encode loop's targets, the
// session's counters) each hold a figure on its own and publish nothing
// else through it, so they are read and written relaxed.
inline constexpr auto relaxed = std::memory_order_relaxed;

struct ControlInputs {
    std::atomic<std::uint32_t> estimate_kbps{0};
    // Moves on with every stats interval.
    std::atomic<std::uint64_t> stats_interval{0};
    std::atomic<std::uint32_t> rtt_ms{kNoneCell};
    // Hundredths of a percent; none when no receiver report came in the
    // interval.
    std::atomic<std::uint32_t> loss_hundredths_pct{kNoneCell};
    std::atomic<std::uint64_t> plis{0};
    // The viewer's reported jitter in tenths of a millisecond; 0: none.
    std::atomic<std::uint32_t> jitter_tenths_ms{0};
    // The viewer's reported jitter-buffer delay in tenths of a
    // millisecond; 0: none.
    std::atomic<std::uint32_t> viewer_jbuf_tenths_ms{0};
    // The frames the viewer's latency reports counted.
    std::atomic<std::uint64_t> viewer_frames{0};
    std::atomic<std::uint64_t> nacks{0};
    // Video packets sent so far, as of the last stats interval.
    std::atomic<std::uint64_t> packets_sent{0};
};

}  // namespace halvern::core::control
