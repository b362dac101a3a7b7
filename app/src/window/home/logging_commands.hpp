#pragma once
// The Settings view's log level: the logging view, the change of the level
// chosen (the filter swapped at once unless the environment decides it, and
// saved in config.json), and the flight recorder switched with it.

#include <string>
#include <string_view>

#include "app/src/ground/commands/dispatcher.hpp"
#include "app/src/logs/log_route/logging.hpp"

namespace halvern::app::home {

// {level, choice, option, default_level, writing, env_override, dir}.
[[nodiscard]] std::string logging_view_json(logging::Logging& logging);

// Switches the in-memory recorder of recent lines on or off.
void set_flight_recorder(logging::Logging& logging, bool on, std::string_view why);

void register_logging_commands(commands::Dispatcher& dispatcher);

}  // namespace halvern::app::home
