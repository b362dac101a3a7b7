#include "platform/timer_resolution.hpp"

namespace halvern::platform {

std::uint32_t SimTimerResolution::begin_period(std::uint32_t ms) {
    std::lock_guard lock(mutex_);
    calls_.push_back("begin " + std::to_string(ms));
    return begin_result;
}

std::uint32_t SimTimerResolution::end_period(std::uint32_t ms) {
    std::lock_guard lock(mutex_);
    calls_.push_back("end " + std::to_string(ms));
    return end_result;
}

std::expected<RawTimerResolution, std::int32_t> SimTimerResolution::query() { return query_result; }

std::expected<void, std::string> SimTimerResolution::opt_out_of_hidden_window_throttling() {
    std::lock_guard lock(mutex_);
    calls_.push_back("opt out");
    return opt_out_result;
}

std::vector<std::string> SimTimerResolution::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

}  // namespace halvern::platform
