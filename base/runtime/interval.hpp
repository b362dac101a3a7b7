#pragma once
// A periodic tick on a `Timers`' clock. Ticks missed while nobody asked are
// skipped, not made up in a burst: after a late take, the next tick is the
// first one of the schedule still ahead.

#include <optional>

#include "base/runtime/select_source.hpp"
#include "base/runtime/timers.hpp"
#include "base/runtime/wait.hpp"

namespace halvern::base::rt {

class Interval {
public:
    // The first tick one period from now.
    Interval(Timers& timers, Duration period);
    Interval(Timers& timers, Duration period, Instant first);

    [[nodiscard]] Instant next() const { return next_; }
    [[nodiscard]] Duration period() const { return period_; }
    [[nodiscard]] Deadline deadline() const { return {next_, timers_}; }

    // Takes the tick when it has come, giving its scheduled instant.
    std::optional<Instant> try_tick();
    // Waits for the next tick and takes it.
    Awaitable<Instant> tick();
    // Starts the schedule again one period from now.
    void reset();

private:
    Timers* timers_;
    Duration period_;
    Instant next_;
};

template <>
struct SelectSource<Interval> {
    using Output = Instant;
    Interval& interval;
    Deadline due{};

    std::optional<Output> poll() { return interval.try_tick(); }
    bool arm(const detail::WaiterPtr&) { return true; }
    void disarm(const detail::WaiterPtr&) noexcept {}
    [[nodiscard]] const Deadline* deadline() {
        due = interval.deadline();
        return &due;
    }
};

// A lone deadline in a select: gives the deadline's instant once it passes.
template <>
struct SelectSource<Deadline> {
    using Output = Instant;
    Deadline due;

    std::optional<Output> poll() {
        if (due.passed()) return due.at;
        return std::nullopt;
    }
    bool arm(const detail::WaiterPtr&) { return true; }
    void disarm(const detail::WaiterPtr&) noexcept {}
    [[nodiscard]] const Deadline* deadline() const { return &due; }
};

}  // namespace halvern::base::rt
