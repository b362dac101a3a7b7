#pragma once
// The application-limited detector: the sender is application-limited while
// it sends well below the estimate, that is while its interval budget
// (refilled at 0.65 x the estimate) stays full. It enters the region when the
// budget is more than 80 % full and leaves it below 50 %.

#include <cstdint>
#include <optional>
#include <string>

#include "media/bwe/interval_budget.hpp"
#include "media/common/time.hpp"

namespace pelago::bwe {

class AlrDetector {
public:
    // The session its log lines name (field `session`); empty: none.
    void set_log_session(const std::string& session) { log_session_ = session; }

    static constexpr double kUsageRatio = 0.65;
    static constexpr double kStartRatio = 0.8;
    static constexpr double kStopRatio = 0.5;

    explicit AlrDetector(double start_bitrate);

    // Every non-padding packet sent, and the timer step with 0 bytes.
    void alr_detector_update(std::uint64_t bytes, Instant now);

    // The estimate behind the budget changed to `estimate`.
    void set_estimate(double estimate);

    [[nodiscard]] bool in_region() const { return started_at_.has_value(); }
    [[nodiscard]] std::optional<Instant> started_at() const { return started_at_; }
    [[nodiscard]] std::optional<Instant> last_update() const { return last_update_; }
    [[nodiscard]] std::optional<double> last_target() const { return last_target_; }
    [[nodiscard]] const IntervalBudget& budget() const { return budget_; }

private:
    std::string log_session_;
    IntervalBudget budget_;
    std::optional<Instant> started_at_;
    std::optional<Instant> last_update_;
    std::optional<double> last_target_;
};

}  // namespace pelago::bwe
