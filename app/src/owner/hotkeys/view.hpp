#pragma once
// What every hotkey command answers: the two hotkeys as the settings page
// shows them, {"end_session": entry, "pause": entry}, each entry
// {"label", "is_default", "state"}.

#include <string>

#include "app/src/owner/hotkeys/state.hpp"

namespace halvern::app::hotkeys {

// "Ctrl+Shift+F3": the modifiers, then the key as the layout in front
// shows it ("KeyQ" is "A" under a French layout).
[[nodiscard]] std::string hotkey_label(const Hotkeys& hotkeys, const KeyCombo& combo);
// The view's JSON from a copy of the settings' entries and the last pass's flags.
[[nodiscard]] std::string hotkey_view(const Hotkeys& hotkeys, const core::config::HotkeysConfig& entries);

}  // namespace halvern::app::hotkeys
