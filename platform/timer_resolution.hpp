#pragma once
// The system's timer resolution as a live peer asks for it: a period request
// and its withdrawal (0 answers success, as the multimedia timer does), the
// resolution query in 100-nanosecond units, and the opt-out of the throttling
// of timer requests from hidden windows.
//
// Linux has no process-wide timer period: requests are counted and answered
// 0, the query reads the clocks' resolutions, and the opt-out has nothing to
// do. `SimTimerResolution` scripts answers for tests.

#include <cstdint>
#include <expected>
#include <mutex>
#include <string>
#include <vector>

namespace halvern::platform {

// In 100-nanosecond units, as the system reports them.
struct RawTimerResolution {
    std::uint32_t maximum = 0;  // the coarsest
    std::uint32_t minimum = 0;  // the finest
    std::uint32_t current = 0;
};

class TimerResolutionSystem {
public:
    virtual ~TimerResolutionSystem() = default;
    [[nodiscard]] virtual std::uint32_t begin_period(std::uint32_t ms) = 0;
    [[nodiscard]] virtual std::uint32_t end_period(std::uint32_t ms) = 0;
    // A negative status when the query fails.
    [[nodiscard]] virtual std::expected<RawTimerResolution, std::int32_t> query() = 0;
    [[nodiscard]] virtual std::expected<void, std::string> opt_out_of_hidden_window_throttling() = 0;
};

[[nodiscard]] TimerResolutionSystem& system_timer_resolution();

class SimTimerResolution final : public TimerResolutionSystem {
public:
    std::uint32_t begin_period(std::uint32_t ms) override;
    std::uint32_t end_period(std::uint32_t ms) override;
    std::expected<RawTimerResolution, std::int32_t> query() override;
    std::expected<void, std::string> opt_out_of_hidden_window_throttling() override;

    // Script.
    std::uint32_t begin_result = 0;
    std::uint32_t end_result = 0;
    std::expected<RawTimerResolution, std::int32_t> query_result = RawTimerResolution{156'250, 5'000, 156'250};
    std::expected<void, std::string> opt_out_result = {};

    // Observation: every call in order, as "begin 1", "end 1".
    [[nodiscard]] std::vector<std::string> calls() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

}  // namespace halvern::platform
