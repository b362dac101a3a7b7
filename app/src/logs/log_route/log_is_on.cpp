#include "app/src/logs/log_route/log_is_on.hpp"

#include <mutex>

namespace halvern::app::logging {

bool log_is_on(Logging& logging) {
    if (!logging.router) return false;
    std::lock_guard lock(logging.choice_mutex);
    return logging.choice != log::Level::Off;
}

}  // namespace halvern::app::logging
