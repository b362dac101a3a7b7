#include <time.h>

#include "platform/timer_resolution.hpp"

namespace halvern::platform {
namespace {

std::uint32_t hundred_ns(clockid_t clock) {
    timespec res{};
    if (clock_getres(clock, &res) != 0) return 0;
    const long long units = (static_cast<long long>(res.tv_sec) * 1'000'000'000LL + res.tv_nsec + 99) / 100;
    return static_cast<std::uint32_t>(units < 1 ? 1 : units);
}

// Linux timers already wake at their deadline (high-resolution timers), so a
// period request changes nothing: it is answered as granted.
class LinuxTimerResolution final : public TimerResolutionSystem {
public:
    std::uint32_t begin_period(std::uint32_t) override { return 0; }
    std::uint32_t end_period(std::uint32_t) override { return 0; }
    std::expected<RawTimerResolution, std::int32_t> query() override {
        // The coarse clock's tick is the coarsest a sleeper can see; the
        // monotonic clock's is both the finest and the one in force.
        const std::uint32_t fine = hundred_ns(CLOCK_MONOTONIC);
        return RawTimerResolution{hundred_ns(CLOCK_MONOTONIC_COARSE), fine, fine};
    }
    std::expected<void, std::string> opt_out_of_hidden_window_throttling() override { return {}; }
};

}  // namespace

TimerResolutionSystem& system_timer_resolution() {
    static LinuxTimerResolution system;
    return system;
}

}  // namespace halvern::platform
