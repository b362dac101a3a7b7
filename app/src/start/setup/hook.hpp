#pragma once
// The set-up hook: run once by the shell on the main thread, after both
// windows exist and before the event loop. It turns what start-up prepared
// into running machinery and returns once all of it is started. Only a
// failure of the tray stops the start; every other failure is logged.

#include "app/src/start/desktop/managed_state.hpp"
#include "base/error.hpp"
#include "platform/shell/shell.hpp"

namespace halvern::app::setup {

[[nodiscard]] base::Result<void> app_setup(platform::shell::AppHandle& app, desktop::SetupValues values);

}  // namespace halvern::app::setup
