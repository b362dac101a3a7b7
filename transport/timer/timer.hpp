#pragma once
// The timer resolution a live peer holds: while at least one peer runs, its
// timer wakes (pacing, bandwidth probes, the peer loop) ask the system for a
// fine period, given back when the last peer ends. The policy comes once from
// HALVERN_TIMER_RESOLUTION; a peer's `TimerHold` gives its request back when
// it is dropped.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/timer_resolution.hpp"

namespace halvern::transport::timer {

inline constexpr const char* kVariable = "HALVERN_TIMER_RESOLUTION";
inline constexpr std::uint32_t kMaxPeriodMs = 15;

struct TimerPolicy {
    bool enabled = true;
    std::uint32_t period_ms = 1;
    std::string source = "default";
    std::optional<std::string> warning;
    friend bool operator==(const TimerPolicy&, const TimerPolicy&) = default;
};

// The policy a value of the variable gives (none: unset or not UTF-8).
[[nodiscard]] TimerPolicy read_timer_policy(const std::optional<std::string>& value);

struct TimerResolution {
    double coarsest_ms = 0;
    double finest_ms = 0;
    double current_ms = 0;
};

// The policy, the system and the holders count one process shares; tests
// make their own.
class TimerBook {
public:
    TimerBook(TimerPolicy policy, platform::TimerResolutionSystem& system)
        : policy_(std::move(policy)), system_(system) {}
    [[nodiscard]] const TimerPolicy& policy() const { return policy_; }
    [[nodiscard]] platform::TimerResolutionSystem& system() const { return system_; }
    [[nodiscard]] std::uint32_t holders() const { return holders_.load(); }
    // Each gives the count before it: the first and the last holder log
    // their own lines, decided by the same atomic step.
    std::uint32_t add_holder() { return holders_.fetch_add(1); }
    std::uint32_t drop_holder() { return holders_.fetch_sub(1); }

private:
    TimerPolicy policy_;
    platform::TimerResolutionSystem& system_;
    std::atomic<std::uint32_t> holders_{0};
};

// The process's book: the policy read on first use (thread-safe), the
// system's timer.
[[nodiscard]] TimerBook& process_timer_book();
[[nodiscard]] const TimerPolicy& timer_policy();

class TimerHold {
public:
    TimerHold() = default;
    TimerHold(TimerHold&& other) noexcept { *this = std::move(other); }
    TimerHold& operator=(TimerHold&& other) noexcept;
    TimerHold(const TimerHold&) = delete;
    TimerHold& operator=(const TimerHold&) = delete;
    ~TimerHold();

    [[nodiscard]] bool held() const { return held_; }
    [[nodiscard]] std::uint32_t period_ms() const { return period_ms_; }
    [[nodiscard]] const char* who() const { return who_; }

private:
    friend TimerHold raise_timer_resolution(const char* who, TimerBook& book);
    friend void release_timer_resolution(TimerHold& hold);
    bool held_ = false;
    std::uint32_t period_ms_ = 0;
    const char* who_ = "";
    TimerBook* book_ = nullptr;
};

// Settles the policy and writes the start-up report.
void init_timer_policy(TimerBook& book = process_timer_book());
// Never fails: a refusal leaves the hold not held.
[[nodiscard]] TimerHold raise_timer_resolution(const char* who, TimerBook& book = process_timer_book());
// Gives a held hold's request back; again, or for a hold never held, nothing.
void release_timer_resolution(TimerHold& hold);

[[nodiscard]] std::optional<TimerResolution> query_timer_resolution(
    platform::TimerResolutionSystem& system = platform::system_timer_resolution());
// "current=0.500ms finest=0.500ms coarsest=15.625ms", or "unknown".
[[nodiscard]] std::string describe_timer_resolution(
    platform::TimerResolutionSystem& system = platform::system_timer_resolution());

}  // namespace halvern::transport::timer
