/*
 * Works out how a character can be typed with one physical key, Shift and AltGr, and reads which
 * hotkey switches languages. plan_char asks the layout host for a key and its scan code, finds the
 * driver usage in a table built at compile time, then asks the host what that key would really
 * type. A plan is returned only when the answer is the wanted character; otherwise a PlanFailure
 * says which step ruled it out. language_hotkey stands apart from this and fetches the setting
 * afresh on each call.
 */
#include "input/fakerinput/layouts.hpp"

#include <array>

#include "base/ascii.hpp"
#include "base/log/log.hpp"

namespace halvern::input {
namespace {

// Set-1 code to HID usage of the main block's typing keys; 0 for none.
constexpr std::array<std::uint8_t, 0x57> kTypingUsage = [] {
    // Starts all zero, so a scan code not assigned below means no typing key.
    std::array<std::uint8_t, 0x57> t{};
    // Scan 0x02 maps to 0x1E and 0x0A to 0x26, in step; zero follows at 0x0B.
    for (int s = 0x02; s <= 0x0A; ++s) t[s] = static_cast<std::uint8_t>(0x1E + (s - 0x02));
    t[0x0B] = 0x27;
    t[0x0C] = 0x2D;
    t[0x0D] = 0x2E;
    // Scan codes follow the key positions and usages follow the alphabet, so letter rows must be
    // spelled out: scan 0x10 is Q, 0x04 + 16 = 0x14.
    const std::uint8_t qwerty[] = {0x14, 0x1A, 0x08, 0x15, 0x17, 0x1C, 0x18, 0x0C, 0x12, 0x13};
    for (int i = 0; i < 10; ++i) t[0x10 + i] = qwerty[i];
    t[0x1A] = 0x2F;
    t[0x1B] = 0x30;
    const std::uint8_t asdf[] = {0x04, 0x16, 0x07, 0x09, 0x0A, 0x0B, 0x0D, 0x0E, 0x0F};
    for (int i = 0; i < 9; ++i) t[0x1E + i] = asdf[i];
    t[0x27] = 0x33;
    t[0x28] = 0x34;
    t[0x29] = 0x35;
    t[0x2B] = 0x31;
    const std::uint8_t zxcv[] = {0x1D, 0x1B, 0x06, 0x19, 0x05, 0x11, 0x10};
    for (int i = 0; i < 7; ++i) t[0x2C + i] = zxcv[i];
    t[0x33] = 0x36;
    t[0x34] = 0x37;
    t[0x35] = 0x38;
    t[0x39] = 0x2C;
    t[0x56] = 0x64;
    return t;
}();

// An absent value stays absent, so language_hotkey can tell it from one that is present but not
// recognised.
std::optional<std::string> trimmed(const std::optional<std::string>& v) {
    if (!v) return std::nullopt;
    return std::string(base::trim_blanks_and_line_breaks(*v));
}

}  // namespace

std::string_view plan_failure_text(PlanFailure f) {
    switch (f) {
        case PlanFailure::NoKey: return "no key";
        case PlanFailure::OtherModifiers: return "other modifiers needed";
        case PlanFailure::NoScanCode: return "no scan code";
        case PlanFailure::NotATypingKey: return "not a typing key";
        case PlanFailure::DeadKey: return "dead key";
        case PlanFailure::AnotherCharacter: return "another character";
    }
    return "";
}

// The size test must come before the lookup; codes from 0x57 up are outside the table.
std::optional<std::uint8_t> typing_usage_for_scan(std::uint16_t scan) {
    if (scan >= kTypingUsage.size() || kTypingUsage[scan] == 0) return std::nullopt;
    return kTypingUsage[scan];
}

// Searches the table backwards from usage to scan code. Each usage occurs once, so the first match
// is the only one; usage 0 is excluded because it marks empty entries.
std::optional<std::uint16_t> scan_for_typing_usage(std::uint8_t usage) {
    for (std::uint16_t s = 0; s < kTypingUsage.size(); ++s) {
        if (kTypingUsage[s] == usage && usage != 0) return s;
    }
    return std::nullopt;
}

std::expected<KeyPlan, PlanFailure> plan_char(platform::LayoutHost& host, char32_t c, platform::LayoutHandle layout,
                                              bool caps) {
    // The cast below would cut a larger code point to another character: 0x1F600 would become
    // 0xF600.
    if (c > 0xFFFF) return std::unexpected(PlanFailure::NoKey);
    const auto unit = static_cast<char16_t>(c);
    auto key = host.key_for_char(unit, layout);
    if (!key) return std::unexpected(PlanFailure::NoKey);
    const bool shift = key->shift_state & 1;
    const std::uint8_t rest = key->shift_state & ~1;
    // Bit 0 is Shift, and Ctrl (2) with Alt (4) makes 6, which is AltGr. State 7 is therefore
    // Shift with AltGr, while Ctrl alone (2) is refused.
    if (rest != 0 && rest != 6) return std::unexpected(PlanFailure::OtherModifiers);
    const bool altgr = rest == 6;
    const std::uint16_t scan = host.scan_code_for_key(key->vk, layout);
    if (scan == 0) return std::unexpected(PlanFailure::NoScanCode);
    auto usage = typing_usage_for_scan(scan);
    if (!usage) return std::unexpected(PlanFailure::NotATypingKey);
    // The host's key lookup is not told about Caps Lock, so the key is tried with the real Caps
    // state before the plan is trusted.
    auto typed = host.char_for_key(key->vk, scan, {shift, altgr, caps}, layout);
    if (typed.kind == platform::CharForKey::Dead) return std::unexpected(PlanFailure::DeadKey);
    if (typed.kind == platform::CharForKey::Unit && typed.unit == unit) return KeyPlan{shift, altgr, *usage};
    if (!caps) return std::unexpected(PlanFailure::AnotherCharacter);
    // With Caps Lock on, the opposite Shift may give the character: a key planned for "a" without
    // Shift types "A", and with Shift it types "a", so the plan carries Shift.
    auto inverted = host.char_for_key(key->vk, scan, {!shift, altgr, true}, layout);
    if (inverted.kind == platform::CharForKey::Dead) return std::unexpected(PlanFailure::DeadKey);
    if (inverted.kind == platform::CharForKey::Unit && inverted.unit == unit) return KeyPlan{!shift, altgr, *usage};
    return std::unexpected(PlanFailure::AnotherCharacter);
}

std::string_view language_hotkey_name(LanguageHotkey h) {
    switch (h) {
        case LanguageHotkey::AltShift: return "AltShift";
        case LanguageHotkey::CtrlShift: return "CtrlShift";
        case LanguageHotkey::Grave: return "Grave";
        case LanguageHotkey::Off: return "Off";
    }
    return "Off";
}

// The language-specific value wins over the general one. With neither present the result is
// AltShift, whereas a present value other than 1, 2 or 4 turns the hotkey off.
LanguageHotkey language_hotkey(platform::LayoutHost& host) {
    platform::HotkeyValues raw = host.hotkey_values();
    // A value the registry cannot hand over in its 32-byte buffer counts as absent.
    auto readable = [](std::optional<std::string>& v) {
        // Fifteen UTF-16 units and a terminator fill the 32 bytes exactly.
        if (v && v->size() > 15) {
            HLOG_DEBUG("halvern_input::fakerinput::layouts",
                       "reading the language hotkey setting failed; treated as absent", {"code", 234});
            v.reset();
        }
    };
    readable(raw.language_hotkey);
    // A first value that was just reset for its length falls back to the second, like a missing
    // one.
    if (!raw.language_hotkey) readable(raw.hotkey);
    std::optional<std::string> value = trimmed(raw.language_hotkey ? raw.language_hotkey : raw.hotkey);
    LanguageHotkey parsed = LanguageHotkey::AltShift;
    if (value) {
        parsed = *value == "1"   ? LanguageHotkey::AltShift
                 : *value == "2" ? LanguageHotkey::CtrlShift
                 : *value == "4" ? LanguageHotkey::Grave
                                 : LanguageHotkey::Off;
    }
    HLOG_TRACE("halvern_input::key_names", "language hotkey setting (HKCU\\Keyboard Layout\\Toggle)",
               {"language_hotkey", raw.language_hotkey.value_or("none")}, {"hotkey", raw.hotkey.value_or("none")},
               {"parsed", language_hotkey_name(parsed)});
    return parsed;
}

}  // namespace halvern::input
