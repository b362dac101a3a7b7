#pragma once
// How the start of the log files is reported, at start-up and when the
// owner turns the log on again.

#include "app/src/logs/log_route/router.hpp"
#include "core/state/config/build_info.hpp"

namespace halvern::app::log_route {

// The router's start as one line: where the files are and how they are
// kept, or why there are none (stdout only).
void report_log_setup(const RouterStart& start, const RouterSettings& settings,
                      const core::build_info::BuildInfo& build);

}  // namespace halvern::app::log_route
