#pragma once
// The run loop's decision after each connection attempt, as its log lines
// name it, and intervals written for people to read.

#include <cstdint>
#include <string>
#include <variant>

#include "base/time.hpp"
#include "core/orchestrator/agent/reconnect/policy.hpp"

namespace halvern::core::agent {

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

// "Stop", "Wait(UntilOwner)", "Wait(Slow(900s))", "Wait(Backoff(1.5s))".
[[nodiscard]] std::string render(const ReconnectStep& step);
// "1.5s", "250ms", "40µs", "7ns".
[[nodiscard]] std::string render_duration(base::Duration d);

// "15 min" for whole minutes, else "90 s".
using reconnect::format_interval;

}  // namespace halvern::core::agent
