#pragma once
// The acknowledged throughput: bytes the peer received per window of its
// receive clock (500 ms until a first estimate, then 150 ms), smoothed by a
// Bayesian update whose sample uncertainty grows with the distance to the
// estimate. A receive time earlier than the previous one restarts the
// window.

#include <cstdint>
#include <optional>

#include "media/common/time.hpp"

namespace pelago::bwe {

class AckedBitrateEstimator {
public:
    static constexpr Duration kInitialWindow = std::chrono::milliseconds(500);
    static constexpr Duration kWindow = std::chrono::milliseconds(150);
    static constexpr double kMinEstimate = 40'000;
    static constexpr std::uint64_t kTellingWindow = 2000;

    // One acknowledged packet, in receive-time order, with its send time.
    void update(Instant remote_recv_time, std::uint64_t size, Instant local_send_time);

    [[nodiscard]] std::optional<double> estimate() const { return estimate_; }
    [[nodiscard]] double variance() const { return variance_; }
    // The rate of the latest closed window that held at least
    // `kTellingWindow` bytes, no pause in its arrivals of half the window or
    // more, and arrivals the path held back for all of it: what the path
    // carries now, where the estimate lets a sudden change in by a few
    // percent a window. A window that a pause splits tells of the sender's
    // silence, not of the path: after a capacity drop the stream withholds
    // its frames while the queue drains, and a window that held the drain's
    // end and the silence read half the capacity. Nor does a window the
    // queue emptied in: what arrived after that came at the pace the sender
    // chose (a frame dropper's few frames after a keyframe overflowed the
    // queue), and a cut from such a window put the estimate at a quarter of
    // the path. The path held the window's packets back for all of it when
    // its last packet had waited in the queue (its one-way delay above the
    // lowest seen) at least as long as the window had lasted by then: a
    // queue that serves without pause was busy for all that time. A window
    // that a silence of a window or more opens counts from within the
    // silence, so a keyframe after it fills that window only in part.
    [[nodiscard]] std::optional<double> latest_window() const { return latest_window_; }

private:
    void take_sample(double sample, std::uint64_t bytes_in_window, bool telling);

    std::optional<double> estimate_;
    std::optional<double> latest_window_;
    Duration span_{};
    std::optional<Instant> previous_;
    double variance_ = 50.0;
    std::uint64_t bytes_ = 0;
    // The longest pause between two arrivals of the open window.
    Duration longest_gap_{};
    // The lowest one-way delay seen (receive time minus send time, across
    // the two clocks): the path without a queue.
    std::optional<Duration> lowest_delay_;
    // Where the open window's span counts from (an arrival, or within the
    // silence before one), and how long its latest packet waited in the
    // queue.
    std::optional<Instant> window_start_;
    Duration latest_wait_{};
};

}  // namespace pelago::bwe
