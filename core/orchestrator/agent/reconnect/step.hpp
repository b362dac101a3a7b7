#pragma once
// The run loop's decision after each connection attempt, as its log lines
// name it, and durations written for people to read.

#include <optional>
#include <string>
#include <variant>

#include "base/time.hpp"
#include "core/orchestrator/agent/reconnect/policy.hpp"

namespace halvern::core::reconnect {

struct ReconnectStep {
    struct Backoff {
        base::Duration wait{};
    };
    struct Slow {
        base::Duration wait{};
    };
    struct UntilOwner {};
    struct Held {
        base::Duration wait{};
    };
    struct Wait {
        std::variant<Backoff, Slow, UntilOwner, Held> how;
    };
    struct Stop {};
    std::variant<Wait, Stop> v;
};

// The step of a wait with its limit (none for `until_owner`).
[[nodiscard]] ReconnectStep step_of(AttemptWait wait, std::optional<base::Duration> limit);

// "Stop", "Wait(UntilOwner)", "Wait(Slow(900s))", "Wait(Backoff(1.5s))".
[[nodiscard]] std::string render(const ReconnectStep& step);
// "1.5s", "250ms", "40µs", "7ns".
[[nodiscard]] std::string render_duration(base::Duration d);

// The decision as the field `next` of the loop's lines shows it: the step,
// with a slow retry's interval in words beside it ("Wait(Slow(900s))
// (15 min)").
[[nodiscard]] std::string next_text(const ReconnectStep& step);

}  // namespace halvern::core::reconnect
