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

    // One acknowledged packet, in receive-time order.
    void update(Instant remote_recv_time, std::uint64_t size);

    [[nodiscard]] std::optional<double> estimate() const { return estimate_; }
    [[nodiscard]] double variance() const { return variance_; }
    // The rate of the latest closed window that held at least
    // `kTellingWindow` bytes and no pause in its arrivals of half the window
    // or more: what the path carries now, where the estimate lets a sudden
    // change in by a few percent a window. A window that a pause splits
    // tells of the sender's silence, not of the path: after a capacity drop
    // the stream withholds its frames while the queue drains, and a window
    // that held the drain's end and the silence read half the capacity.
    [[nodiscard]] std::optional<double> latest_window() const { return latest_window_; }

private:
    void take_sample(double sample, std::uint64_t bytes_in_window, bool paused);

    std::optional<double> estimate_;
    std::optional<double> latest_window_;
    Duration span_{};
    std::optional<Instant> previous_;
    double variance_ = 50.0;
    std::uint64_t bytes_ = 0;
    // The longest pause between two arrivals of the open window.
    Duration longest_gap_{};
};

}  // namespace pelago::bwe
