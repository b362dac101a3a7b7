#pragma once
// The set-up hook's logging and supervision neighbour: the autostart
// entry's start-up check and the stall watch on the program's runtime.

#include <memory>

#include "app/src/supervision/services/supervision.hpp"
#include "base/runtime/runtime.hpp"

namespace halvern::app::startup {

[[nodiscard]] std::shared_ptr<setup::services::Supervision> make_supervision(base::rt::Runtime& runtime);

}  // namespace halvern::app::startup
