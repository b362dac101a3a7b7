#include "core/quality/page.hpp"

#include "core/quality/controller.hpp"

namespace halvern::core::quality {

// The page is not judged yet: the controller is never frozen by a hold.
PageVerdict judge_viewer_page(HoldTracker&, bg_hold::BackgroundHold&, QualityController&, base::Instant,
                              std::uint32_t, std::uint32_t) {
    return {};
}

}  // namespace halvern::core::quality
