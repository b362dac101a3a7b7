#include "core/session/owner_hotkeys/combo.hpp"

#include <charconv>

#include "base/ascii.hpp"
#include "base/log/log.hpp"

namespace halvern::core::owner_hotkeys {

namespace {

constexpr std::string_view kTarget = "halvern_core::owner_hotkeys";

// "F" and a number 1..24 in digits only, read as an unsigned 8-bit value
// (leading zeros allowed: "F03").
bool is_function_key(std::string_view code) {
    if (code.size() < 2 || code[0] != 'F') return false;
    const std::string_view digits = code.substr(1);
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
    }
    std::uint8_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc() || end != digits.data() + digits.size()) return false;
    return n >= 1 && n <= 24;
}

}  // namespace

std::string_view hotkey_action_name(HotkeyAction action) {
    return action == HotkeyAction::EndSession ? "end_session" : "pause";
}

std::string combo_text(const KeyCombo& combo) {
    std::string out;
    if (combo.ctrl) out += "Ctrl+";
    if (combo.alt) out += "Alt+";
    if (combo.shift) out += "Shift+";
    if (combo.win) out += "Win+";
    out += combo.code;
    return out;
}

std::uint8_t modifier_bits(const KeyCombo& combo) {
    std::uint8_t bits = 0;
    if (combo.alt) bits |= input_session::kModAlt;
    if (combo.ctrl) bits |= input_session::kModCtrl;
    if (combo.shift) bits |= input_session::kModShift;
    if (combo.win) bits |= input_session::kModWin;
    return bits;
}

std::string_view hotkey_check_code(HotkeyCheck check) {
    switch (check) {
        case HotkeyCheck::Valid: return "valid";
        case HotkeyCheck::NeedsModifier: return "needs_modifier";
        case HotkeyCheck::UnknownKey: return "unknown_key";
    }
    return "unknown_key";
}

HotkeyCheck check_combo(const KeyCombo& combo) {
    if (combo.code.empty() || modifier_of_code(combo.code) || combo.code.find('+') != std::string::npos) {
        return HotkeyCheck::UnknownKey;
    }
    if (combo.ctrl || combo.alt || combo.win) return HotkeyCheck::Valid;
    // Shift alone never makes a combination: it would catch ordinary typing.
    if (is_function_key(combo.code)) return HotkeyCheck::Valid;
    return HotkeyCheck::NeedsModifier;
}

std::optional<KeyCombo> parse_combo(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const auto plus = text.find('+', start);
        parts.push_back(base::trim_c_space(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start)));
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    KeyCombo combo;
    combo.code = std::string(parts.back());
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        bool* flag = nullptr;
        if (parts[i] == "Ctrl") flag = &combo.ctrl;
        else if (parts[i] == "Alt") flag = &combo.alt;
        else if (parts[i] == "Shift") flag = &combo.shift;
        else if (parts[i] == "Win") flag = &combo.win;
        if (flag == nullptr || *flag) return std::nullopt;
        *flag = true;
    }
    if (check_combo(combo) != HotkeyCheck::Valid) return std::nullopt;
    return combo;
}

KeyCombo default_hotkey(HotkeyAction action) {
    return KeyCombo{.code = "F3", .ctrl = true, .shift = action == HotkeyAction::Pause};
}

std::optional<KeyCombo> hotkey_binding(const config::HotkeysConfig& hotkeys, HotkeyAction action) {
    const config::HotkeySetting& setting = action == HotkeyAction::EndSession ? hotkeys.end_session : hotkeys.pause;
    switch (setting.state) {
        case config::HotkeySetting::State::Off: return std::nullopt;
        case config::HotkeySetting::State::Absent: return default_hotkey(action);
        case config::HotkeySetting::State::Set: break;
    }
    if (auto parsed = parse_combo(setting.combination)) return parsed;
    return default_hotkey(action);
}

bool is_default_hotkey(const config::HotkeysConfig& hotkeys, HotkeyAction action) {
    const auto combo = hotkey_binding(hotkeys, action);
    return combo && combo->ctrl && !combo->alt && !combo->win && combo->shift == (action == HotkeyAction::Pause) &&
           combo->code == "F3";
}

void apply_owner_hotkeys(HeldHotkeys& held, const std::vector<HeldHotkey>& entries) {
    std::vector<input_session::OwnerHotkeyBinding> list;
    std::string actions;
    list.reserve(entries.size());
    for (const auto& e : entries) {
        list.push_back({e.virtual_key, e.modifiers, static_cast<std::uint8_t>(e.action)});
        if (!actions.empty()) actions += ',';
        actions += hotkey_action_name(e.action);
    }
    {
        auto guard = held.lock();
        *guard = std::move(list);
    }
    HLOG_DEBUG(kTarget, "hotkeys: viewers' presses of these combinations are held back from now on",
               {"actions", actions});
}

}  // namespace halvern::core::owner_hotkeys
