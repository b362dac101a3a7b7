#pragma once
// A session's quality-control inputs: the peer's estimate and receiver
// report figures and the viewer's latency reports, written by the session's
// input-event task, read by the control task.

#include <atomic>
#include <cstdint>
#include <mutex>

namespace halvern::core::control {

inline constexpr std::uint32_t kNoneCell = UINT32_MAX;

// The control task's cells (these inputs, the encode loop's targets, the
// session's counters) each hold a figure on its own and publish nothing
// else through it, so they are read and written relaxed; the receiver
// report's figures belong together and cross as one value.
inline constexpr auto relaxed = std::memory_order_relaxed;

// One egress-statistics interval's receiver report, handed on whole so that
// each of its figures is read with the others of the same interval.
struct EgressReport {
    // Raised by one with every report: a new value is a fresh interval.
    std::uint64_t interval = 0;
    std::uint32_t rtt_ms = kNoneCell;
    // Hundredths of a percent; none when no receiver report came in the
    // interval.
    std::uint32_t loss_hundredths_pct = kNoneCell;
    // The packets that loss was counted over; 0 when not known.
    std::uint64_t loss_packets = 0;
    std::uint64_t plis = 0;
    std::uint64_t nacks = 0;
    friend bool operator==(const EgressReport&, const EgressReport&) = default;
};

// The latest report, under a lock held for a copy only.
class EgressReportCell {
public:
    // Stores `report` as the next interval's (its `interval` is set here).
    void publish(EgressReport report) {
        std::lock_guard held(mutex_);
        report.interval = report_.interval + 1;
        report_ = report;
    }
    [[nodiscard]] EgressReport latest() const {
        std::lock_guard held(mutex_);
        return report_;
    }

private:
    mutable std::mutex mutex_;
    EgressReport report_;
};

struct ControlInputs {
    std::atomic<std::uint32_t> estimate_kbps{0};
    EgressReportCell egress;
    // The viewer's reported jitter in tenths of a millisecond; 0: none.
    std::atomic<std::uint32_t> jitter_tenths_ms{0};
    // The viewer's reported jitter-buffer delay in tenths of a
    // millisecond; 0: none.
    std::atomic<std::uint32_t> viewer_jbuf_tenths_ms{0};
    // The frames the viewer's latency reports counted.
    std::atomic<std::uint64_t> viewer_frames{0};
};

}  // namespace halvern::core::control
