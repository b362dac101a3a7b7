#pragma once
// The autostart entry kept in line with the `autostart` setting: the check
// at every start, and the owner's switch.

#include <optional>
#include <string>
#include <string_view>

#include "app/src/owner/autostart/seams.hpp"
#include "core/orchestrator/agent/agent.hpp"

namespace halvern::app::autostart {

// Once per start, on the main thread; every step logs, none stops the
// process. The former name's entry is checked first.
void check_autostart_at_startup(core::agent::SharedSettings& settings, const AutostartSeams& seams = {});

// Writes or removes the entry, then saves the choice. The error text the
// command answers, or nothing. `from` is only logged and passed on.
[[nodiscard]] std::optional<std::string> apply_autostart(core::agent::SharedSettings& settings, bool enabled,
                                                         std::string_view from, const AutostartSeams& seams = {});

}  // namespace halvern::app::autostart
