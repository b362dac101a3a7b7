#pragma once
// The ordered close of the log files on the way out of the process: the
// router is marked torn down and gives up its writer, the live sessions'
// files close with the reason, lost lines are reported, and the writer is
// stopped. It may be called from any thread, more than once: only the
// first call that gets through does anything, within 200 ms for the
// router's lock and 1 s for the writer.

#include <memory>
#include <string_view>

#include "app/src/logs/log_route/router.hpp"

namespace halvern::app::log_route {

// Makes `router` the one the process's teardown closes; false when one was
// installed already.
bool install_log_router(std::shared_ptr<RouterShared> router);
[[nodiscard]] std::shared_ptr<RouterShared> installed_log_router();

// The teardown of one router with a reason code ("app_exit", "panic", …).
void teardown_router(RouterShared& router, std::string_view reason);

// The teardown of the installed router; nothing before one is installed.
void teardown_log_files(std::string_view reason);

}  // namespace halvern::app::log_route
