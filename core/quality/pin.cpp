#include "core/quality/pin.hpp"

#include "core/quality/controller.hpp"

namespace halvern::core::quality {

// The viewer's pin is not carried out yet: the slot is left as it is.
void take_viewer_pin(QualityController&, std::atomic<std::int32_t>&) {}

bool viewer_pin_in_force(const QualityController& c) { return c.pinned; }

}  // namespace halvern::core::quality
