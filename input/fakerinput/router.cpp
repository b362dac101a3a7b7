#include "input/fakerinput/router.hpp"

#include "base/log/log.hpp"
#include "base/overload.hpp"
#include "input/fakerinput/keyboard.hpp"
#include "input/fakerinput/log_target.hpp"
#include "input/fakerinput/mouse_kernel.hpp"
#include "input/fakerinput/typing.hpp"
#include "input/keys/keys.hpp"

namespace halvern::input {
namespace {

using fakerinput::kTarget;
namespace in = protocol::input;

void position_to_sendinput(HidBackendState& s, std::string_view reason, base::Instant now) {
    if (s.position_path.note(InputPath::Sendinput, reason, std::nullopt, now) == 2) s.last_absolute.reset();
}

base::Result<void> to_system(DeviceRoute& r, const protocol::InputMessage& m) {
    r.system.sendinput_apply(m);
    return {};
}

void gated(HidBackendState& s, base::Instant now, std::string_view what, const char* message) {
    if (gate_event_line(s.key_line_gate, now, what)) {
        HLOG_DYN(log::Level::Debug, kTarget, message);
    } else {
        HLOG_DYN(log::Level::Trace, kTarget, message);
    }
}

base::Result<void> key_branch(DeviceRoute& r, MouseContext& m, const in::Key& k, const protocol::InputMessage& msg,
                              base::Instant now) {
    auto& s = r.state;
    const HidKey key = hid_usage_for_code(k.code);
    if (k.d == 1) {
        if (key.cls != HidKeyClass::None && held_on_device(s.device, key)) {
            if (r.repeat) r.repeat->note_driver_key_press(key.cls == HidKeyClass::Modifier, true, now);
            return press_device_key(s.device, key, true, *s.limits, now);
        }
        if (held_by_sendinput(*r.system.held(), k.code) || refresh_hid_target(s, now).verdict != HidVerdict::Allowed) {
            return to_system(r, msg);
        }
        if (key.cls == HidKeyClass::None) {
            if (!classify_key_code(k.code)) return base::fail("key has no supported physical mapping");
            gated(s, now, "key outside the descriptor", "key outside FakerInput descriptor; using SendInput");
            return to_system(r, msg);
        }
        if (key.cls == HidKeyClass::Key && s.device.held_keys.size() >= 6) {
            gated(s, now, "seventh key", "seventh simultaneous key routed via SendInput");
            return to_system(r, msg);
        }
        if (r.repeat) r.repeat->note_driver_key_press(key.cls == HidKeyClass::Modifier, false, now);
        if (auto res = press_device_key(s.device, key, true, *s.limits, now); !res) return res;
        s.press_times[press_id(key)] = now;
        if (key == HidKey{HidKeyClass::Key, kCapsLockUsage}) note_driver_caps_lock(s, now);
        return {};
    }
    if (key.cls == HidKeyClass::None) {
        if (!classify_key_code(k.code)) return base::fail("key has no supported physical mapping");
        return to_system(r, msg);
    }
    if (held_on_device(s.device, key)) return release_with_min_hold(m, press_id(key), msg, now);
    return to_system(r, msg);
}

}  // namespace

base::Result<void> route_device_event(DeviceRoute& r, const protocol::InputMessage& message, base::Instant now) {
    auto& s = r.state;
    r.sync.watch_foreground(now);
    recover_after_write_failure(s, now);
    MouseContext m{s, r.sync, r.cursor, r.cursor.screen_size()};
    if (s.unusable) {
        if (std::holds_alternative<in::Move>(message)) position_to_sendinput(s, "the device is unusable", now);
        if (const auto* w = std::get_if<in::Wheel>(&message)) return route_wheel(s, *w, r.system, r.sync, now);
        return to_system(r, message);
    }
    return std::visit(
        base::Overload{
            [&](const in::Move& mv) -> base::Result<void> {
                switch (refresh_hid_target(s, now).verdict) {
                    case HidVerdict::Allowed: return hid_absolute_move(m, mv.x, mv.y, now);
                    case HidVerdict::Blocked: position_to_sendinput(s, "HID target blocked", now); break;
                    case HidVerdict::Unknown: position_to_sendinput(s, "HID target unknown", now); break;
                }
                return to_system(r, message);
            },
            [&](const in::Rel& rel) -> base::Result<void> {
                if (refresh_hid_target(s, now).verdict != HidVerdict::Allowed) return to_system(r, message);
                return hid_relative_move(m, rel, now);
            },
            [&](const in::Wheel& w) { return route_wheel(s, w, r.system, r.sync, now); },
            [&](const in::Down& d) -> base::Result<void> {
                if (d.b <= 2 && (s.device.held_buttons & button_bit_of(d.b))) {
                    return write_button_report(s, d.b, true, now);
                }
                if (button_held_through_sendinput(*r.system.held(), d.b) ||
                    refresh_hid_target(s, now).verdict != HidVerdict::Allowed) {
                    return to_system(r, message);
                }
                if (wait_for_absolute_move(m, message, now)) return {};
                if (auto res = change_hid_button(m, d.b, true, now); !res) return res;
                s.press_times[button_press_id(d.b)] = now;
                return {};
            },
            [&](const in::Up& u) -> base::Result<void> {
                if (u.b <= 2 && (s.device.held_buttons & button_bit_of(u.b))) {
                    return release_with_min_hold(m, button_press_id(u.b), message, now);
                }
                return to_system(r, message);
            },
            [&](const in::Key& k) { return key_branch(r, m, k, message, now); },
            [&](const in::Combo&) -> base::Result<void> {
                return base::fail("system key combinations are not supported by FakerInput");
            },
            [&](const in::Text&) { return to_system(r, message); },
            [&](const auto&) -> base::Result<void> { return {}; },
        },
        message);
}

}  // namespace halvern::input
