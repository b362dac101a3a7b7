#pragma once
// Whether this launch may change the files of the data folder yet. A launch
// may be handed to an instance that runs already and owns those files: until
// it knows that it is the instance (it holds the single-instance lock, or
// runs beside a holder without a window), it rewrites, repairs, replaces
// and removes none of them, and writes nothing but whole appended lines to
// the logs. What it would have done waits, and runs once it knows; a launch
// handed over never does it.
//
// A process that never holds its writes (a tool, a test) counts as the
// instance from the start.

#include <functional>

#include "base/error.hpp"

namespace halvern::platform {

// The start's first step: from here until `claim_instance`, writes wait.
void hold_writes_until_instance();

// Whether writes wait (held and not yet claimed).
[[nodiscard]] bool writes_held();

// This launch is the instance: what waits runs now, in the order it was
// handed over, on this thread. A job the start cannot go on without
// (`when_the_instance_or_stop`) that fails ends it: no job after it runs,
// and its failure is returned for the start to stop with. Later calls do
// nothing.
[[nodiscard]] base::Result<void> claim_instance();

// Runs `job` now when writes do not wait, else once the instance is
// claimed (never, when this launch is handed over).
void when_the_instance(std::function<void()> job);

// As `when_the_instance`, for a job whose failure stops the start: run now,
// its failure is returned here; waiting, `claim_instance` returns it.
[[nodiscard]] base::Result<void> when_the_instance_or_stop(std::function<base::Result<void>()> job);

}  // namespace halvern::platform
