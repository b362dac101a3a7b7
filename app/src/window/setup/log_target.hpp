#pragma once
// The log target of the set-up's lines (the hook, the window events, the
// watcher of the agent), one for the module so that a filter on it shows the
// whole start of the window side.

#include <string_view>

namespace halvern::app::setup {

inline constexpr std::string_view kTarget = "halvern_app_lib";

}  // namespace halvern::app::setup
