#pragma once
// The process-wide maintenance flag, one atomic byte: set while an input
// driver maintenance operation or an update install runs, so that the two
// never overlap. Claimed by a compare-and-set from clear to set, released by
// storing clear.

#include <atomic>
#include <cstdint>

namespace halvern::app::maintenance {

[[nodiscard]] std::atomic<std::uint8_t>& maintenance_running();

// True when this call set the flag.
[[nodiscard]] bool claim_maintenance();
void release_maintenance();
[[nodiscard]] bool maintenance_is_running();

}  // namespace halvern::app::maintenance
