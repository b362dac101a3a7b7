#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "base/time.hpp"

namespace halvern::transport::signaling {

// The target of every log line of the signalling client.
inline constexpr std::string_view kLogTarget = "halvern_transport::signaling";

// Whole milliseconds of a duration for log fields and texts.
using base::whole_ms;

// An optional link id as the logs show it: "Some(3)" or "None".
[[nodiscard]] inline std::string some_or_none(const std::optional<std::uint64_t>& id) {
    return id ? "Some(" + std::to_string(*id) + ")" : std::string("None");
}

}  // namespace halvern::transport::signaling
