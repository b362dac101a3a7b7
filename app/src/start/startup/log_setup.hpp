#pragma once
// Logging set up at start: the filter chosen from config.json's log level,
// the build's default and the log-filter environment variable; console
// output on stdout; the flight recorder; the file log; and the reports of
// what was set up. Nothing is logged before this runs.

#include <memory>
#include <optional>
#include <string>

#include "app/src/logs/log_route/logging.hpp"
#include "base/log/level.hpp"
#include "base/log/sink.hpp"
#include "core/state/config/build_info.hpp"
#include "core/state/config/log_level.hpp"
#include "core/state/config/settings.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"

namespace halvern::app::startup {

// The directive of a chosen level: off, error, warn, "warn,halvern=info",
// "warn,halvern=debug", trace.
[[nodiscard]] std::string level_directive(log::Level level);

// The filter in force at start; `config` is null when the settings load failed.
[[nodiscard]] core::LogLevelChoice log_filter_at_start(const core::config::Config* config,
                                                       core::build_info::BuildChannel channel,
                                                       const platform::Environment& env = platform::system_environment());

// Log lines on stdout, filtered by the file filter; coloured level words
// unless NO_COLOR is set to a non-empty value.
class ConsoleSink final : public log::Sink {
public:
    ConsoleSink(log::Filter filter, bool colour, std::FILE* out = stdout);
    void write(const log::Record& record) override;
    void flush() override;
    void set_filter(log::Filter filter);

private:
    std::mutex mutex_;
    log::Filter filter_;
    bool colour_;
    std::FILE* out_;
};

// Whether console lines are coloured: unless NO_COLOR is set to a non-empty value.
[[nodiscard]] bool console_colour(const platform::Environment& env);

// Where system.log stood at start: its length and last 64 bytes, or why
// that could not be read ("no logs folder" without a logs folder; what
// stands at the name when it is no file of this user's).
struct SystemLogStartNote {
    std::uint64_t length = 0;
    std::string tail;
    std::optional<std::string> error;
};
[[nodiscard]] SystemLogStartNote system_log_start_note(const base::Result<std::filesystem::path>& logs_dir,
                                                       platform::FileSystem& files = platform::real_files());
[[nodiscard]] const std::optional<SystemLogStartNote>& start_note();

// Installs the console, the file layer and the flight recorder, starts the
// log router (unless the level is off), switches the per-session files and
// reports; gives the logging handle, whose router is also the one the
// process's teardown closes.
[[nodiscard]] std::shared_ptr<logging::Logging> set_up_logging(const core::LogLevelChoice& choice,
                                                                const core::build_info::BuildInfo& build,
                                                                const core::config::Config* config,
                                                                const platform::Environment& env = platform::system_environment());

}  // namespace halvern::app::startup
