#include "media/bwe/interval_budget.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace pelago::bwe {

namespace {

// Rounded bytes, kept within 2^61 either way so that the budget's sums and
// differences never overflow; a value that is not a number counts as none.
std::int64_t round_bytes(double bytes) {
    constexpr double kLimit = 0x1p61;
    if (std::isnan(bytes)) return 0;
    return std::llround(std::clamp(bytes, -kLimit, kLimit));
}

std::int64_t window_bytes(double rate) {
    return std::max<std::int64_t>(round_bytes(rate * IntervalBudget::kWindowSeconds / 8), 0);
}

}  // namespace

IntervalBudget::IntervalBudget(double target_rate, bool can_build_up_underuse)
    : target_rate_(target_rate), max_bytes_(window_bytes(target_rate)), can_build_up_underuse_(can_build_up_underuse) {}

void IntervalBudget::set_target_rate(double target_rate) {
    target_rate_ = target_rate;
    max_bytes_ = window_bytes(target_rate);
    remaining_ = std::clamp(remaining_, -max_bytes_, max_bytes_);
}

void IntervalBudget::update(std::uint64_t bytes, Duration elapsed) {
    const double secs = std::max(std::chrono::duration<double>(elapsed).count(), 0.0);
    // Past 2^62 bytes every budget is spent to its floor.
    const auto spent = static_cast<std::int64_t>(std::min<std::uint64_t>(bytes, std::uint64_t{1} << 62));
    remaining_ = std::max(remaining_ - spent, -max_bytes_);
    const std::int64_t refill = round_bytes(secs * target_rate_ / 8);
    remaining_ = remaining_ < 0 || can_build_up_underuse_ ? refill + remaining_ : refill;
    remaining_ = std::min(remaining_, max_bytes_);
}

double IntervalBudget::ratio() const {
    return max_bytes_ == 0 ? 0.0 : static_cast<double>(remaining_) / static_cast<double>(max_bytes_);
}

}  // namespace pelago::bwe
