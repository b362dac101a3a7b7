#pragma once
// The control task's once-a-second work: the "pipeline" line, the
// summary's second and the journal's second.

#include "base/time.hpp"

namespace halvern::core::control {

class ControlTask;

void run_pipeline_second(ControlTask& task, base::Instant now);

}  // namespace halvern::core::control
