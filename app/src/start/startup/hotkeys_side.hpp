#pragma once
// The set-up hook's hotkeys and system events: the hotkey thread over the
// X server's key grabs, the system-events listener and the main window's
// presence for the driver toast.

#include <memory>

#include "app/src/owner/services/hotkeys_system_events.hpp"

namespace halvern::app::startup {

[[nodiscard]] std::shared_ptr<setup::services::HotkeysSystemEvents> hotkeys_system_events_side();

}  // namespace halvern::app::startup
