#include "app/src/stall_watch/loop.hpp"

#include <chrono>

#include "base/log/log.hpp"
#include "base/runtime/timers.hpp"

namespace halvern::app::stall_watch {

void stall_watch_loop(platform::shell::AppHandle*, base::rt::Executor, NudgeState, std::shared_ptr<WatchRecord>,
                      core::step_watch::StepWatch) {
    while (!stop_flag().load()) base::rt::blocking_sleep_for(std::chrono::seconds(1));
    HLOG_TRACE("halvern_app_lib::stall_watch", "stall watch: its thread stops");
}

}  // namespace halvern::app::stall_watch
