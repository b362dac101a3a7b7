#pragma once
// The log target of the start failure beacon's lines, the Windows version it
// reads included, so that one filter shows the whole report of a failed start.

#include <string_view>

namespace halvern::app::start_failure {

inline constexpr std::string_view kTarget = "halvern_app_lib::start_failure";

}  // namespace halvern::app::start_failure
