#pragma once
// The build's identity for the page's settings.

#include <string>

#include "app/src/ground/commands/dispatcher.hpp"

namespace halvern::core::build_info {
struct BuildInfo;
}

namespace halvern::app::commands {

// {version, label, channel, commit, dirty, built_at}.
[[nodiscard]] std::string build_info_json(const core::build_info::BuildInfo& build);

void register_build_commands(Dispatcher& dispatcher);

}  // namespace halvern::app::commands
