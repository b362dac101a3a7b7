#pragma once
// The desktop the supervisor's steps act on: set once at start-up (tests
// put a scripted one in). Until it is set, an empty desktop answers: no
// window, nothing in front, no process.

#include <memory>

#include "platform/helper_desktop.hpp"

namespace halvern::game_helper {

void use_helper_desktop(std::shared_ptr<platform::HelperDesktop> desktop);
[[nodiscard]] platform::HelperDesktop& helper_desktop();

}  // namespace halvern::game_helper
