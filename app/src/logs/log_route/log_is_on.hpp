#pragma once
// Whether the log is on, beside the logging handle it reads.

#include "app/src/logs/log_route/logging.hpp"

namespace halvern::app::logging {

// The level chosen is not off and system.log is written.
[[nodiscard]] bool log_is_on(Logging& logging);

}  // namespace halvern::app::logging
