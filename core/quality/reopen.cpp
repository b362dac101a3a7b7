#include "core/quality/reopen.hpp"

#include "core/quality/controller.hpp"

namespace halvern::core::quality {

// Reopenings are not judged yet: the view stays "-" and no reopen is ever
// due, so nothing is taken back either.
std::string_view judge_reopening(QualityController&, const TickInput&) { return "-"; }

void take_back_reopen_backoff(QualityController&) {}

}  // namespace halvern::core::quality
