#include "app/src/owner/hotkeys/view.hpp"

#include <fmt/format.h>

#include "base/json/writer.hpp"

namespace halvern::app::hotkeys {

namespace oh = core::owner_hotkeys;

namespace {

std::string key_text(const Hotkeys& hotkeys, std::string_view code) {
    if (auto vk = virtual_key_for(hotkeys, code)) {
        if ((*vk >= 0x30 && *vk <= 0x39) || (*vk >= 0x41 && *vk <= 0x5A)) return std::string(1, static_cast<char>(*vk));
        if (*vk >= 0x70 && *vk <= 0x87) return fmt::format("F{}", *vk - 0x6F);
    }
    auto rest = [&](std::string_view prefix) -> std::optional<std::string_view> {
        if (code.starts_with(prefix)) return code.substr(prefix.size());
        return std::nullopt;
    };
    if (auto r = rest("Key")) return std::string(*r);
    if (auto r = rest("Digit")) return std::string(*r);
    if (auto r = rest("Numpad")) return "Num " + std::string(*r);
    if (auto r = rest("Arrow")) return std::string(*r);
    if (code == "Escape") return "Esc";
    if (code == "Delete") return "Del";
    if (code == "Insert") return "Ins";
    if (code == "PageUp") return "PgUp";
    if (code == "PageDown") return "PgDn";
    return std::string(code);
}

}  // namespace

std::string hotkey_label(const Hotkeys& hotkeys, const KeyCombo& combo) {
    std::string out;
    auto add = [&out](std::string_view part) {
        if (!out.empty()) out += '+';
        out += part;
    };
    if (combo.ctrl) add("Ctrl");
    if (combo.alt) add("Alt");
    if (combo.shift) add("Shift");
    if (combo.win) add("Win");
    add(key_text(hotkeys, combo.code));
    return out;
}

std::string hotkey_view(const Hotkeys& hotkeys, const core::config::HotkeysConfig& entries) {
    HotkeyThreadHandle::Status status;
    if (hotkeys.thread) {
        std::lock_guard lock(hotkeys.thread->status_mutex);
        status = hotkeys.thread->status;
    }
    base::json::Writer w;
    w.begin_object();
    for (HotkeyAction action : {HotkeyAction::EndSession, HotkeyAction::Pause}) {
        const bool in_use = action == HotkeyAction::EndSession ? status.end_session_in_use : status.pause_in_use;
        const auto binding = oh::hotkey_binding(entries, action);
        w.key(oh::hotkey_action_name(action));
        w.begin_object();
        w.key("label");
        if (binding) {
            w.string(hotkey_label(hotkeys, *binding));
        } else {
            w.null();
        }
        w.member("is_default", oh::is_default_hotkey(entries, action));
        w.member("state", !binding ? "off" : in_use ? "in_use" : "ok");
        w.end_object();
    }
    w.end_object();
    return w.take();
}

}  // namespace halvern::app::hotkeys
