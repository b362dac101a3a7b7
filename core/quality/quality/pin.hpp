#pragma once
// The viewer's quality pin: a picture height that replaces the ladder the
// controller moves on by a ladder of that height at the policy's pinned
// frame rates; a pin of 0 returns to the policy's ladder. A pin change is
// not a move of the controller: the settle, the move reason and the
// encoder filters stay as they were.

#include <cstdint>
#include <optional>

#include "core/quality/quality/policy.hpp"

namespace halvern::core::quality {

struct QualityController;

// Whether `pin` (a height, or 0 for none) leaves the ladder as it is.
[[nodiscard]] bool pin_unchanged(const QualityController& c, std::uint32_t pin);
// Puts the ladder of `pin` in force (opening at its top rung, or at the
// policy's start rung for 0) and drops the old ladder's state; the rung now
// in force.
Rung apply_viewer_pin(QualityController& c, std::uint32_t pin);
// Whether a pin holds the ladder.
[[nodiscard]] bool viewer_pin_in_force(const QualityController& c);

}  // namespace halvern::core::quality
