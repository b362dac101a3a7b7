/*
 * Turns a chosen wait into a ReconnectStep and writes steps as text for the logs. step_of builds
 * the nested variant, render unwraps it from the outside in, and next_text adds a readable
 * interval for slow retries. The functions keep no state and log nothing themselves.
 */
#include "core/orchestrator/agent/reconnect/step.hpp"

#include <fmt/core.h>

#include "base/overload.hpp"

namespace halvern::core::reconnect {

namespace {

// `value` units of `unit` nanoseconds: the whole part, then the fraction
// without trailing zeros.
std::string in_unit(std::int64_t ns, std::int64_t unit, std::string_view name) {
    std::string out = fmt::format("{}", ns / unit);
    std::int64_t rest = ns % unit;
    if (rest != 0) {
        // Padded to the unit's digit count less one, so leading zeros survive: 1,050 ns in µs
        // leaves 50, written "050", trimmed to "05", giving "1.05µs". Without the padding it would
        // read 1.5.
        std::string digits = fmt::format("{:0{}}", rest, fmt::format("{}", unit).size() - 1);
        while (!digits.empty() && digits.back() == '0') digits.pop_back();
        out += "." + digits;
    }
    out += name;
    return out;
}

}  // namespace

ReconnectStep step_of(AttemptWait wait, std::optional<base::Duration> limit) {
    using S = ReconnectStep;
    // A missing limit becomes a zero wait; UntilOwner ignores it, having no duration to carry.
    const base::Duration d = limit.value_or(base::Duration{});
    switch (wait) {
        case AttemptWait::Backoff: return S{S::Wait{S::Backoff{d}}};
        case AttemptWait::SlowRetry: return S{S::Wait{S::Slow{d}}};
        case AttemptWait::UntilOwner: return S{S::Wait{S::UntilOwner{}}};
        case AttemptWait::GoodbyeHold: return S{S::Wait{S::Held{d}}};
    }
    return S{S::Wait{S::Backoff{d}}};
}

std::string render_duration(base::Duration d) {
    std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    if (ns < 0) ns = 0;
    // Tested from the largest unit down, so the whole part is at least 1: 1,500 ms becomes "1.5s",
    // while 999 ms stays "999ms".
    if (ns >= 1'000'000'000) return in_unit(ns, 1'000'000'000, "s");
    if (ns >= 1'000'000) return in_unit(ns, 1'000'000, "ms");
    if (ns >= 1'000) return in_unit(ns, 1'000, "µs");
    return fmt::format("{}ns", ns);
}

// Each level wraps the text of the one inside, as in "Wait(Backoff(2s))".
std::string render(const ReconnectStep& step) {
    using S = ReconnectStep;
    return std::visit(
        base::Overload{
            [](const S::Stop&) { return std::string("Stop"); },
            [](const S::Wait& w) {
                std::string how = std::visit(
                    base::Overload{
                        [](const S::Backoff& b) { return fmt::format("Backoff({})", render_duration(b.wait)); },
                        [](const S::Slow& s) { return fmt::format("Slow({})", render_duration(s.wait)); },
                        [](const S::UntilOwner&) { return std::string("UntilOwner"); },
                        [](const S::Held& h) { return fmt::format("Held({})", render_duration(h.wait)); },
                    },
                    w.how);
                return fmt::format("Wait({})", how);
            },
        },
        step.v);
}

std::string next_text(const ReconnectStep& step) {
    using S = ReconnectStep;
    const auto* wait = std::get_if<S::Wait>(&step.v);
    // Stays null both for a Stop and for a wait of another kind, so one test covers the two.
    const auto* slow = wait ? std::get_if<S::Slow>(&wait->how) : nullptr;
    if (!slow) return render(step);
    // The division cuts to whole seconds before formatting: a 900 s slow retry reads
    // "Wait(Slow(900s)) (15 min)".
    return fmt::format("{} ({})", render(step), format_interval(base::whole_ms(slow->wait) / 1000));
}

}  // namespace halvern::core::reconnect
