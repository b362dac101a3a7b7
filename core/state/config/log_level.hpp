#pragma once
// Log-level words as the settings and the log filter read them, the
// build's default level, and the report of the level in force.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log/level.hpp"
#include "core/state/config/build_info.hpp"

namespace halvern::core {

using log::Level;

// The environment variable that, when set, decides the log filter.
inline constexpr std::string_view kLogFilterVariable = "HALVERN_LOG";

// A text that names no log level.
struct UnknownLogLevel {
    std::string text;
    // "unknown log level "…" (expected off, info or debug; also trace, error, warn)".
    [[nodiscard]] std::string display() const;
};

// One of off, error, warn, info, debug, trace, trimmed, in any ASCII case.
[[nodiscard]] std::expected<Level, UnknownLogLevel> parse_log_level(std::string_view text);

// The settings keep three levels: off, info and debug; error and warn read
// as info, trace stays trace.
[[nodiscard]] Level three_level_form(Level level);

// The build's default level (debug on both channels) and why.
[[nodiscard]] Level build_default_level(build_info::BuildChannel channel);
[[nodiscard]] std::string_view build_default_reason(build_info::BuildChannel channel);

// What the log-filter chooser at start hands to `report_log_level`.
struct LogLevelChoice {
    std::string filter;                      // the filter text in force
    std::vector<std::string> problems;       // each logged as a warning
    std::optional<std::string> env_filter;   // the variable's value when it decides
    struct Rewrite {
        std::string from;                    // the text config.json held
        Level level = Level::Info;           // the level it reads as
        std::optional<std::string> not_saved;  // why writing it back failed
    };
    std::optional<Rewrite> rewrite;
    build_info::BuildChannel channel = build_info::BuildChannel::Dev;
    Level level = Level::Debug;              // in force
    Level default_level = Level::Debug;      // the build's
    std::optional<Level> configured;         // chosen in config.json
};

// The level report, written once logging has started.
void report_log_level(const LogLevelChoice& choice);

}  // namespace halvern::core
