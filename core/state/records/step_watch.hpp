#pragma once
// What the orchestrator is doing right now, for the stall watch to look at
// from outside: a stack of steps, the current one on top. A step begun
// while another is current becomes current; the outer one is current again
// when the inner one ends.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.hpp"

namespace halvern::core::step_watch {

struct Step {
    std::uint64_t seq = 0;
    std::string_view what;  // the area ("server_message", "command", …); static text
    std::string_view kind;  // the particular within it, "-" when none; static text
    std::optional<std::string> detail;
    base::Instant started;
    base::Duration patience{};  // the stall watch does not warn before this
};

class StepWatchState {
public:
    explicit StepWatchState(const base::Clock& clock) : clock(clock) {}

    const base::Clock& clock;
    std::atomic<std::uint64_t> counter{0};
    std::mutex mutex;
    std::vector<Step> stack;
};

// A shared handle; every holder keeps the record alive.
using StepWatch = std::shared_ptr<StepWatchState>;

[[nodiscard]] StepWatch make_step_watch(const base::Clock& clock = base::system_clock());

// What `step_begin` gives: ends its step exactly once, at the latest when it
// is dropped.
class StepGuard {
public:
    StepGuard(StepWatch watch, std::uint64_t seq) : watch_(std::move(watch)), seq_(seq) {}
    StepGuard(StepGuard&& other) noexcept : watch_(std::move(other.watch_)), seq_(other.seq_) {}
    StepGuard& operator=(StepGuard&& other) noexcept;
    StepGuard(const StepGuard&) = delete;
    StepGuard& operator=(const StepGuard&) = delete;
    ~StepGuard();

    [[nodiscard]] std::uint64_t seq() const { return seq_; }

private:
    friend void step_end(StepGuard guard);
    void end();

    StepWatch watch_;
    std::uint64_t seq_;
};

// `what` and `kind` must outlive the watch (static texts).
[[nodiscard]] StepGuard step_begin(const StepWatch& watch, std::string_view what, std::string_view kind,
                                   std::optional<std::string_view> detail = std::nullopt,
                                   base::Duration patience = {});
void step_end(StepGuard guard);

// The stall watch's look: a copy of the current step, or nothing.
[[nodiscard]] std::optional<Step> current_step(const StepWatch& watch);

}  // namespace halvern::core::step_watch
