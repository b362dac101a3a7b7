#include "app/src/setup/owner_hotkeys.hpp"

#include <vector>

#include "base/log/log.hpp"

namespace halvern::app::setup {

namespace {
constexpr std::string_view kHotkeysTarget = "halvern_app_lib::hotkeys";
}

void hold_back_owner_hotkeys(desktop::Hotkeys& hotkeys, std::string_view why) {
    namespace oh = core::owner_hotkeys;
    if (!hotkeys.owner) {
        HLOG_WARN(kHotkeysTarget, "hotkeys: no filter of the sessions to hand the combinations to; viewers' presses are not held back");
        return;
    }
    std::optional<oh::KeyCombo> end_session, pause;
    bool capturing = false;
    {
        std::lock_guard lock(hotkeys.mutex);
        end_session = hotkeys.end_session;
        pause = hotkeys.pause;
        capturing = hotkeys.capturing;
    }
    std::vector<oh::HeldHotkey> wanted;
    if (capturing) {
        HLOG_DEBUG(kHotkeysTarget, "hotkeys: lifted for a capture in Settings", {"why", why});
    } else {
        const std::pair<oh::HotkeyAction, const std::optional<oh::KeyCombo>*> actions[] = {
            {oh::HotkeyAction::EndSession, &end_session}, {oh::HotkeyAction::Pause, &pause}};
        for (const auto& [action, combo] : actions) {
            if (!*combo) {
                HLOG_DEBUG(kHotkeysTarget, "hotkeys: off; not registered", {"action", oh::hotkey_action_name(action)},
                           {"why", why});
                continue;
            }
            auto vk = hotkeys.owner->key_lookup ? hotkeys.owner->key_lookup->virtual_key_of_code((*combo)->code)
                                                : std::nullopt;
            if (!vk) {
                HLOG_WARN(kHotkeysTarget, "hotkeys: the combination's key has no virtual key; not registered",
                          {"action", oh::hotkey_action_name(action)});
                continue;
            }
            wanted.push_back({action, oh::modifier_bits(**combo), *vk});
        }
    }
    oh::apply_owner_hotkeys(hotkeys.owner->bindings, wanted);
}

}  // namespace halvern::app::setup
