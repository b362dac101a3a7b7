#pragma once
// The log target of the window's commands: how their arguments were read and
// what the owner's commands did, one filter for every call the page made.

#include <string_view>

namespace halvern::app::commands {

inline constexpr std::string_view kTarget = "halvern_app_lib::commands";

}  // namespace halvern::app::commands
