#pragma once
// The logging state read once as a plain view: the level chosen (or the
// default), which of the settings' three options that is, the filter
// override of the environment, whether the flight recorder is on, and the
// logs folder. The settings page and both kinds of report read it.

#include <optional>
#include <string>

#include "app/src/logs/log_route/logging.hpp"

namespace halvern::app::diagnostics {

struct LoggingView {
    std::string level;
    std::optional<std::string> choice;
    std::string option;
    std::string default_level = "debug";
    bool writing = false;
    std::optional<std::string> env_override;
    std::optional<std::string> dir;
};

[[nodiscard]] LoggingView logging_snapshot(logging::Logging& logging);

// {level, choice, option, default_level, writing, env_override, dir}.
[[nodiscard]] std::string logging_view_json(const LoggingView& view);

}  // namespace halvern::app::diagnostics
