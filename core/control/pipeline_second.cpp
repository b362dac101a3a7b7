#include "core/control/pipeline_second.hpp"

#include "core/control/control_task.hpp"

namespace halvern::core::control {

// The second is not closed yet: no line, no summary second, no journal
// second.
void run_pipeline_second(ControlTask&, base::Instant) {}

}  // namespace halvern::core::control
