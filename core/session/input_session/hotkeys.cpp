#include "core/session/input_session/hotkeys.hpp"

#include <bit>
#include <variant>

#include "base/log/log.hpp"
#include "base/overload.hpp"
#include "platform/system_input.hpp"

namespace halvern::core::input_session {

namespace in = protocol::input;

std::optional<std::uint8_t> modifier_of_code(std::string_view code) {
    if (code == "AltLeft" || code == "AltRight") return kModAlt;
    if (code == "ControlLeft" || code == "ControlRight") return kModCtrl;
    if (code == "ShiftLeft" || code == "ShiftRight") return kModShift;
    if (code == "MetaLeft" || code == "MetaRight" || code == "OSLeft" || code == "OSRight") return kModWin;
    return std::nullopt;
}

std::string_view hotkey_action_text(std::uint8_t action) { return action == 0 ? "end_session" : "pause"; }

namespace {

// What this session holds down itself; AltRight (AltGr) counts as Alt and Ctrl.
std::uint8_t session_modifiers(const HeldInput& held) {
    std::uint8_t mods = 0;
    for (const auto& [code, key] : held.keys) {
        if (code == "AltRight") {
            mods |= kModAlt | kModCtrl;
        } else if (auto m = modifier_of_code(code)) {
            mods |= *m;
        }
    }
    return mods;
}

std::optional<OwnerHotkeyBinding> best_binding(HeldHotkeys& bindings, std::uint16_t vk, std::uint8_t held) {
    auto list = bindings.lock();  // a poisoned list is read as it is
    std::optional<OwnerHotkeyBinding> best;
    for (const auto& b : *list) {
        if (b.vk != vk || (b.modifiers & held) != b.modifiers) continue;
        if (!best || std::popcount(b.modifiers) >= std::popcount(best->modifiers)) best = b;
    }
    return best;
}

}  // namespace

bool filter_owner_hotkey(InputSession& input, std::uint8_t d, std::string_view code, OwnerHotkeys& owner_hotkeys) {
    auto gate = input.lock_gate();
    if (d == 0) {
        if (gate->held_back_code == code) gate->held_back_code.reset();
        return false;
    }
    std::uint8_t mods = session_modifiers(gate->held);
    std::optional<OwnerHotkeyBinding> match;
    if (auto vk = owner_hotkeys.key_lookup->virtual_key_of_code(code)) {
        mods |= owner_hotkeys.key_lookup->held_modifiers();
        match = best_binding(owner_hotkeys.bindings, *vk, mods);
    }
    if (!match) {
        HLOG_TRACE(kTarget, "owner hotkey: a bound key without its modifiers; it goes");
        return false;
    }
    ++gate->held_back;
    auto action = hotkey_action_text(match->action);
    if (gate->held_back_code == code) {
        HLOG_TRACE(kTarget, "owner hotkey: a repeat held back", {"action", action}, {"held_back", gate->held_back});
    } else {
        gate->held_back_code = std::string(code);
        HLOG_DEBUG(kTarget, "owner hotkey: a viewer's press of the owner's combination held back, not injected",
                   {"action", action}, {"held_back", gate->held_back});
    }
    return true;
}

std::optional<base::Result<void>> admit_key_press(InputSession& input, const protocol::InputMessage& event) {
    auto gate = input.lock_gate();
    if (!input.open.load(std::memory_order_acquire) || input.refused.load(std::memory_order_acquire)) {
        HLOG_DEBUG(kTarget, "queued input discarded: its session already ended");
        return std::nullopt;
    }
    auto context = snapshot_input_context(input);
    bool can_hold = input.injector->classify_key_press(event, context);
    const auto* key = std::get_if<in::Key>(&event);
    bool press = std::holds_alternative<in::Down>(event) || (key != nullptr && key->d != 0);
    if (key != nullptr && key->d != 0 && can_hold && gate->held.keys.size() >= kHeldKeysCap &&
        !gate->held.keys.contains(key->code)) {
        if (!gate->cap_warned) {
            gate->cap_warned = true;
            HLOG_WARN(kTarget,
                      "key press refused: this session already holds the most keys it may (said once a session; the "
                      "rest are counted as failures)",
                      {"held", gate->held.keys.size()}, {"cap", kHeldKeysCap});
        } else {
            HLOG_TRACE(kTarget, "key press refused: the session's held keys are at the cap");
        }
        return base::Result<void>(
            base::fail("key press refused: the session holds " + std::to_string(kHeldKeysCap) + " keys already"));
    }
    if (!can_hold && press) HLOG_TRACE(kTarget, "press not noted: the injector says it can hold nothing");
    gate->needs_release = true;
    // A long text the system types key by key stops at the session's end
    // (its refusal), not at its own: the gate's close waits for this call.
    platform::InjectionStop stop(input.refused);
    auto done = input.injector->apply_input(event, context);
    auto& held = gate->held;
    std::visit(base::Overload{
                   [&](const in::Down& e) {
                       if (can_hold) held.buttons.insert(e.b);
                   },
                   [&](const in::Up& e) {
                       if (done) held.buttons.erase(e.b);
                   },
                   [&](const in::Key& e) {
                       if (e.d != 0) {
                           if (can_hold) held.keys.insert_or_assign(e.code, e.key);
                       } else if (done) {
                           held.keys.erase(e.code);
                       }
                   },
                   [&](const in::ReleaseAll&) {
                       if (done) held = {};
                   },
                   [](const auto&) {},
               },
               event);
    return done;
}

}  // namespace halvern::core::input_session
