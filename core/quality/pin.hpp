#pragma once
// The viewer's quality pin and the calibration sweep, carried out by the
// session control task.

#include <atomic>
#include <cstdint>

namespace halvern::core::quality {

struct QualityController;

// Takes a pin the viewer left in the slot and applies it to the controller.
void take_viewer_pin(QualityController& c, std::atomic<std::int32_t>& pin_slot);
// Whether the pin in force holds the ladder.
[[nodiscard]] bool viewer_pin_in_force(const QualityController& c);

}  // namespace halvern::core::quality
