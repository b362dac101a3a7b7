#pragma once
// The owner's two hotkeys at the PC: the combination record and its text
// form ("Ctrl+Shift+F3"), what makes a combination usable, the defaults, and
// the swap of the list of combinations whose viewer presses the sessions'
// input gate holds back while the hotkeys are registered.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/session/input_session/hotkeys.hpp"
#include "core/state/config/settings.hpp"

namespace halvern::core::owner_hotkeys {

using input_session::HeldHotkeys;
using input_session::modifier_of_code;

enum class HotkeyAction : std::uint8_t { EndSession, Pause };
// "end_session" or "pause", as the wire and the files name them.
[[nodiscard]] std::string_view hotkey_action_name(HotkeyAction action);

struct KeyCombo {
    std::string code;  // a KeyboardEvent.code name: "F3", "KeyA", "Digit1" …
    bool ctrl = false;
    bool alt = false;
    bool shift = false;
    bool win = false;
    friend bool operator==(const KeyCombo&, const KeyCombo&) = default;
};

// The held modifiers as "Ctrl", "Alt", "Shift", "Win", then the code, joined
// by "+".
[[nodiscard]] std::string combo_text(const KeyCombo& combo);
// Alt 1, Ctrl 2, Shift 4, Win 8.
[[nodiscard]] std::uint8_t modifier_bits(const KeyCombo& combo);

enum class HotkeyCheck : std::uint8_t { Valid, NeedsModifier, UnknownKey };
[[nodiscard]] std::string_view hotkey_check_code(HotkeyCheck check);  // "valid", "needs_modifier", …

[[nodiscard]] HotkeyCheck check_combo(const KeyCombo& combo);
// A valid combination from its text form; none for anything else.
[[nodiscard]] std::optional<KeyCombo> parse_combo(std::string_view text);

// Ctrl+F3 ends the sessions, Ctrl+Shift+F3 pauses.
[[nodiscard]] KeyCombo default_hotkey(HotkeyAction action);
// The action's binding: none when it is off; the default when it is
// missing or its text does not parse.
[[nodiscard]] std::optional<KeyCombo> hotkey_binding(const config::HotkeysConfig& hotkeys, HotkeyAction action);
[[nodiscard]] bool is_default_hotkey(const config::HotkeysConfig& hotkeys, HotkeyAction action);

struct HeldHotkey {
    HotkeyAction action = HotkeyAction::EndSession;
    std::uint8_t modifiers = 0;
    std::uint16_t virtual_key = 0;
};
// Replaces the whole held-back list with `entries` (empty: nothing held back).
void apply_owner_hotkeys(HeldHotkeys& held, const std::vector<HeldHotkey>& entries);

}  // namespace halvern::core::owner_hotkeys
