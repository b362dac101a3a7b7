#pragma once
// The owner's combinations handed to the sessions' hotkey filter. This
// build has no hotkey thread that registers them with the desktop, so the
// set-up hook hands them over once, as that thread's first registration
// pass would: from the start a viewer's press of either combination is held
// back from the PC.

#include <string_view>

#include "app/src/desktop/managed_state.hpp"

namespace halvern::app::setup {

// The bindings of `hotkeys` that have a virtual key under the current
// layout become the filter's whole held-back list (none while Settings
// captures a combination). `why` names the pass in the log.
void hold_back_owner_hotkeys(desktop::Hotkeys& hotkeys, std::string_view why);

}  // namespace halvern::app::setup
