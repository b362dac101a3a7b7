#pragma once
// What a press of «Разрешить» would give, read from the admission's plan
// for the request's key and the mode in force.

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/orchestrator/agent/admission_records.hpp"
#include "core/orchestrator/pairing/pairing_state.hpp"

namespace halvern::core::agent {

using pairing::AllowGives;
using pairing::DeviceLine;

// "connects", "added", "no_key", …
[[nodiscard]] std::string_view allow_gives_text(AllowGives gives);
// Whether the window offers «Разрешить»: connects or added.
[[nodiscard]] bool allow_connects(AllowGives gives);
// "none", "trusted" ("again" when the key was removed here before),
// "unconfirmed" ("unconfirmed_again"), "no_key", …
[[nodiscard]] std::string_view device_line_text(DeviceLine line, bool again);
// The plan's name in log lines: "no_key", "pc_allow", "writes_unconfirmed",
// "refused_tainted", …; "not_waiting" without a plan.
[[nodiscard]] std::string_view plan_log_name(const std::optional<AllowPlan>& plan);

struct AllowReading {
    AllowGives gives = AllowGives::Connects;
    DeviceLine device = DeviceLine::None;
};
// No plan (the request waits for no answer): connects, no device line.
[[nodiscard]] AllowReading allow_reading(const std::optional<AllowPlan>& plan, bool strict);

}  // namespace halvern::core::agent
