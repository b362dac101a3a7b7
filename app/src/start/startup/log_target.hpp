#pragma once
// The log target of the program's own start (the command line, the launch
// line, the start sequence, the test commands' socket), one for the module so
// that a filter on it shows the start from the first line on.

#include <string_view>

namespace halvern::app::startup {

inline constexpr std::string_view kTarget = "halvern_app_lib";

}  // namespace halvern::app::startup
