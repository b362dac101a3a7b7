#pragma once
// Keyboard-layout knowledge of game typing: which physical key, Shift and
// AltGr type a character in a layout (`plan_char`), and the language hotkey
// setting.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "platform/keyboard_layouts.hpp"

namespace halvern::input {

struct KeyPlan {
    bool shift = false;
    bool altgr = false;
    std::uint8_t usage = 0;  // HID keyboard usage of the key
    friend bool operator==(const KeyPlan&, const KeyPlan&) = default;
};

// Why a character cannot be planned, in the order of the steps.
enum class PlanFailure { NoKey, OtherModifiers, NoScanCode, NotATypingKey, DeadKey, AnotherCharacter };

[[nodiscard]] std::string_view plan_failure_text(PlanFailure f);

// The HID usage of a main-block set-1 code, or none outside the 49 typing keys.
[[nodiscard]] std::optional<std::uint8_t> typing_usage_for_scan(std::uint16_t scan);
// The other way round (for tests and the typing's own checks).
[[nodiscard]] std::optional<std::uint16_t> scan_for_typing_usage(std::uint8_t usage);

[[nodiscard]] std::expected<KeyPlan, PlanFailure> plan_char(platform::LayoutHost& host, char32_t c,
                                                            platform::LayoutHandle layout, bool caps);

enum class LanguageHotkey { AltShift, CtrlShift, Grave, Off };
[[nodiscard]] std::string_view language_hotkey_name(LanguageHotkey h);

// Read afresh at every use; logs the raw values and the reading.
[[nodiscard]] LanguageHotkey language_hotkey(platform::LayoutHost& host);

}  // namespace halvern::input
