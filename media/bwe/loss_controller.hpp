#pragma once
// The loss-based controller: a bandwidth estimate beside the delay-based one.
//
// Feedback is gathered into observations of at least 250 ms of send time.
// On each new observation a loss model (an inherent loss ratio, plus the
// loss of sending above the link's bandwidth) is fitted to the last 15
// observations for a few candidate bandwidths; the candidate that explains
// the loss best, with a bias towards higher bandwidths while loss stays
// below 20 %, becomes the estimate. Loss above 5 % also bounds the estimate
// at 100 kbit/s per point of loss above 5 %, though never below the rate
// the receiver acknowledged.
//
// States: `DelayBased` while the estimate follows the delay-based one;
// `Decreasing` while loss holds it below (each entry opens a recovery window
// during which it may not exceed its value on entry); `Increasing` while it
// grows back below the delay-based estimate.

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "media/common/time.hpp"

namespace pelago::bwe {

enum class LossControllerState : std::uint8_t { Increasing, Decreasing, DelayBased };

[[nodiscard]] std::string_view text(LossControllerState state);

struct LossObservation {
    std::uint64_t num_packets = 0;
    std::uint64_t size = 0;  // bytes
    std::uint64_t num_lost = 0;
    std::uint64_t lost_size = 0;  // bytes
    std::uint64_t num_received = 0;
    double sending_rate = 0;  // bits per second
    std::uint64_t id = 0;
    bool valid = false;
};

// One packet of a feedback as the controller counts it.
struct PacketResult {
    Instant local_send_time;
    std::uint64_t size = 0;
    bool lost = false;
};

// The objective's preference for a higher candidate bandwidth (bits per
// second), per unit of data: (0.0002 b + 0.02 ln(1 + b)) with b in kbit/s,
// weighted by (0.2 - L) / (0.002 + |0.2 - L|) for the average loss L, so
// that it lies within [-1, 1] of that: full while loss stays well below
// 20 %, reversed well above it.
[[nodiscard]] double high_bandwidth_bias(double bandwidth, double average_loss);

class LossController {
public:
    // The session its log lines name (field `session`); empty: none.
    void set_log_session(const std::string& session) { log_session_ = session; }

    static constexpr std::size_t kObservationWindow = 15;
    static constexpr double kMaxBitrate = std::numeric_limits<double>::infinity();

    // `weights[k]` weighs an observation k observations old.
    LossController(double start_bitrate, const std::array<double, kObservationWindow>& weights);

    // One feedback, when a delay-based estimate exists.
    void loss_controller_update(bool probe_result_present, std::optional<double> acknowledged_bitrate,
                                double delay_based_estimate, std::span<const PacketResult> results);

    // After every update: the loss-based estimate never stands above the
    // delay-based estimate while the bound of the observations is above it.
    void bound_by_delay_based(double delay_based_estimate);

    // Whether the sender is application-limited, told by the estimator's
    // timer step with the region's start. A change of the flag starts the
    // observations afresh: what was seen while limited says little of the
    // link once the sender fills it, and the other way round.
    void set_alr(bool in_alr, std::optional<Instant> alr_start);
    [[nodiscard]] bool in_alr() const { return in_alr_; }
    [[nodiscard]] std::optional<Instant> alr_start() const { return alr_start_; }

    // The link-capacity estimate while it is fresh, else none: a cap on the
    // candidate bandwidths.
    void set_link_capacity(std::optional<double> capacity) { link_capacity_ = capacity; }
    [[nodiscard]] std::optional<double> link_capacity() const { return link_capacity_; }

    // The start-up rule: while nothing was lost, follow the delay-based
    // estimate.
    void follow(double delay_based_estimate) { estimate_ = delay_based_estimate; }

    [[nodiscard]] double loss_based_estimate() const { return estimate_; }
    [[nodiscard]] LossControllerState state() const { return state_; }
    [[nodiscard]] bool has_observations() const { return num_observations_ > 0; }
    [[nodiscard]] std::uint64_t num_observations() const { return num_observations_; }
    [[nodiscard]] std::optional<double> instant_upper_bound() const { return instant_upper_bound_; }
    [[nodiscard]] double delay_based_estimate() const { return delay_based_; }
    [[nodiscard]] double acknowledged_bitrate() const { return acked_; }
    [[nodiscard]] double inherent_loss() const { return inherent_loss_; }
    [[nodiscard]] double max_bitrate() const { return kMaxBitrate; }
    [[nodiscard]] const std::array<LossObservation, kObservationWindow>& observations() const { return ring_; }

private:
    std::string log_session_;
    struct Candidate {
        double bandwidth;
        double inherent_loss;
    };

    [[nodiscard]] bool form_observation(std::span<const PacketResult> results);
    void update_estimate();
    [[nodiscard]] double average_loss() const;
    [[nodiscard]] double candidate_upper_bound() const;
    [[nodiscard]] double loss_probability(double inherent_loss, double sending_rate, double bandwidth) const;
    void newton_step(Candidate& c) const;
    [[nodiscard]] double objective(const Candidate& c, double average_loss) const;
    [[nodiscard]] bool increases(double next) const;
    [[nodiscard]] double weight(const LossObservation& o) const;

    std::array<double, kObservationWindow> weights_;
    // The observation being gathered.
    std::uint64_t partial_packets_ = 0;
    std::uint64_t partial_lost_ = 0;
    std::uint64_t partial_size_ = 0;
    std::uint64_t partial_lost_size_ = 0;
    std::uint64_t num_observations_ = 0;
    std::array<LossObservation, kObservationWindow> ring_{};
    std::optional<Instant> last_observation_;
    std::optional<double> instant_upper_bound_;
    double inherent_loss_ = 0.01;
    double estimate_;
    double acked_ = 40'000;
    double delay_based_ = 1e10;
    double window_limit_ = 18446744073709551616.0;  // 2^64
    std::optional<Instant> window_limit_at_;
    std::optional<Instant> last_reduction_;
    std::optional<Instant> recovery_end_;
    double recovery_limit_ = std::numeric_limits<double>::infinity();
    Duration recovery_window_ = std::chrono::milliseconds(300);
    LossControllerState state_ = LossControllerState::DelayBased;
    bool in_alr_ = false;
    std::optional<Instant> alr_start_;
    std::optional<double> link_capacity_;
};

}  // namespace pelago::bwe
