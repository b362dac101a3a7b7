#pragma once
// The helper's scheduled task and the picture of the installation the
// handle keeps: read again on demand, and the task started by its known
// state.

#include <memory>
#include <string>

#include "app/src/helper/game_helper/handle.hpp"

namespace halvern::platform {
class TaskScheduler;
class Elevation;
}  // namespace halvern::platform

namespace halvern::app::game_helper {

// "Halvern Game Helper {sid}".
[[nodiscard]] std::string helper_task_name(const std::string& sid);

// The record, the task's state and the helper's state read again, logged,
// stored, then re-judged with `why`.
void read_helper_task(GameHelperHandle& handle, const std::string& why);
// Starts the task when the last read found it not running; no new query.
void start_helper_task(GameHelperHandle& handle, const std::string& why);

// The task operations over a scheduler, and the elevated run (none: every
// run fails to start).
[[nodiscard]] std::shared_ptr<HelperSystem> scheduler_helper_system(std::shared_ptr<platform::TaskScheduler> scheduler,
                                                                    std::shared_ptr<platform::Elevation> elevation = nullptr);

}  // namespace halvern::app::game_helper
