#pragma once
// The log target of the main window's fitting, the page's ratio command
// included, so that one filter shows every size and place it was given.

#include <string_view>

namespace halvern::app::window_fit {

inline constexpr std::string_view kTarget = "halvern_app_lib::window_fit";

}  // namespace halvern::app::window_fit
