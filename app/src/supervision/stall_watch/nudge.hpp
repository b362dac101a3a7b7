#pragma once
// The nudge from outside: once a second the watch hands the runtime a task
// that only stores its number, to learn whether the runtime still takes
// work handed in from another thread. At most one is outstanding.

#include <cstdint>
#include <functional>

#include "app/src/supervision/stall_watch/watch_record.hpp"
#include "base/time.hpp"

namespace halvern::app::stall_watch {

// Spawns the nudge numbered `number` (it stores it into `ran`).
using SpawnNudge = std::function<void(std::uint64_t number)>;

// One second's nudge: a new one only when the last has run.
void nudge_step(NudgeState& state, base::Instant now, const SpawnNudge& spawn);

}  // namespace halvern::app::stall_watch
