#pragma once
// The tray, toast and pairing-prompt side the set-up hook starts: each of
// its steps goes to the module that does it, over the system's registry
// store.

#include <memory>

#include "app/src/owner/services/tray_notifications.hpp"

namespace halvern::app::startup {

[[nodiscard]] std::shared_ptr<setup::services::TrayNotifications> tray_notifications_side();

}  // namespace halvern::app::startup
