#pragma once
// The desktop the supervisor's steps act on: the session's X display,
// opened on first use, unless start-up or a test put another in.

#include <memory>

#include "platform/helper_desktop.hpp"

namespace halvern::game_helper {

void use_helper_desktop(std::shared_ptr<platform::HelperDesktop> desktop);
[[nodiscard]] platform::HelperDesktop& helper_desktop();

}  // namespace halvern::game_helper
