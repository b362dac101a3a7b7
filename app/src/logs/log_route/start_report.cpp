/*
 * Turns the outcome of starting the file log into at most one line in the program's log. The visit
 * has one arm for each outcome: a fresh start is reported at info level with the paths and the
 * limits in force, an error text as a warning, and a router that runs already adds nothing.
 */
#include "app/src/logs/log_route/start_report.hpp"

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/overload.hpp"

namespace halvern::app::log_route {

namespace {
constexpr std::string_view kLoggingTarget = "halvern_app_lib::logging";
}

// The limits come from the settings and the folder from the start result, so the settings passed
// must be those the router was started with. The two durations are cut to whole seconds: 1500 ms
// would read as 1.
void report_log_setup(const RouterStart& start, const RouterSettings& s, const core::build_info::BuildInfo& build) {
    std::visit(base::Overload{
                   [&](const StartedNow& started) {
                       // The paths as this platform writes them, so that they
                       // can be copied into a file manager or a terminal.
                       HLOG_INFO(kLoggingTarget,
                                 fmt::format("log files: {} (rotated at {} bytes, {} rotations kept) and a "
                                             "file per session in {} ({} days, at most {} files and {} bytes "
                                             "kept); lines a file loses are counted and reported in it",
                                             (started.logs_dir / "system.log").string(), s.system_log_max_bytes,
                                             s.system_log_rotations, (started.logs_dir / "sessions").string(),
                                             s.session_keep_days, s.session_max_files, s.session_max_bytes),
                                 {"version", build.version}, {"queue_lines", s.queue_lines}, {"lost_lines_check_s", 1},
                                 {"teardown_s", std::chrono::duration_cast<std::chrono::seconds>(s.teardown).count()},
                                 {"tail_max_s", std::chrono::duration_cast<std::chrono::seconds>(s.tail_max).count()});
                   },
                   [](const std::string& error) {
                       // A failed start is no more than a warning here.
                       HLOG_WARN(kLoggingTarget, "file log unavailable, stdout only: " + error);
                   },
                   [](const AlreadyRunning&) {},
               },
               start);
}

}  // namespace halvern::app::log_route
