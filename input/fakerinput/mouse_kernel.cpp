#include "input/fakerinput/mouse_kernel.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/log/log.hpp"
#include "input/fakerinput/log_target.hpp"

namespace halvern::input {
namespace {

constexpr const char* kKernel = "halvern_input::fakerinput::mouse_kernel";
using fakerinput::kTarget;
constexpr double kLimit = 508;
constexpr double kTolerance = 1e-9;

std::string_view unit_name(WheelUnit u) { return u == WheelUnit::Line ? "Line" : u == WheelUnit::Page ? "Page" : "Pixel"; }

std::int32_t whole_of(double total) {
    const double w = std::trunc(total >= 0 ? total + kTolerance : total - kTolerance);
    return static_cast<std::int32_t>(std::clamp(w, -2147483648.0, 2147483647.0));
}

}  // namespace

bool drop_unfinished_notch(HidDevice& d, std::string_view why) {
    if (d.wheel_carry == 0 && d.pan_carry == 0) return false;
    HLOG_TRACE(kKernel, "HID wheel: unfinished notch dropped", {"why", why}, {"wheel", d.wheel_carry},
               {"pan", d.pan_carry});
    d.wheel_carry = d.pan_carry = 0;
    return true;
}

base::Result<NotchesSent> send_wheel_notches(HidDevice& d, double dx, double dy, WheelUnit unit, ReportLimits& limits,
                                             base::Instant now) {
    if (!std::isfinite(dx) || !std::isfinite(dy)) return base::fail("non-finite wheel delta");
    double wheel = 0, pan = 0;
    switch (unit) {
        case WheelUnit::Pixel: wheel = -dy / 100, pan = dx / 100; break;
        case WheelUnit::Line: wheel = -dy / 3, pan = dx / 3; break;
        case WheelUnit::Page: wheel = -5 * dy, pan = 5 * dx; break;
    }
    if (std::abs(wheel) > kLimit || std::abs(pan) > kLimit) {
        if (!d.wheel_clamp_said) {
            d.wheel_clamp_said = true;
            HLOG_DEBUG(kKernel, "HID wheel: a message asked for more notches than any gesture makes; clamped (further "
                                "ones at trace)",
                       {"wheel_in", wheel}, {"pan_in", pan}, {"limit", 508});
        } else {
            HLOG_TRACE(kKernel, "HID wheel: message clamped", {"wheel_in", wheel}, {"pan_in", pan}, {"limit", 508});
        }
        wheel = std::clamp(wheel, -kLimit, kLimit);
        pan = std::clamp(pan, -kLimit, kLimit);
    }
    const double carried_wheel = d.wheel_carry, carried_pan = d.pan_carry;
    bool reversed = false;
    if (d.wheel_carry != 0 && wheel != 0 && (d.wheel_carry > 0) != (wheel > 0)) {
        d.wheel_carry = 0;
        reversed = true;
    }
    if (d.pan_carry != 0 && pan != 0 && (d.pan_carry > 0) != (pan > 0)) {
        d.pan_carry = 0;
        reversed = true;
    }
    auto axis = [](double value, double& carry) -> std::int32_t {
        if (value == 0) return 0;
        const double total = value + carry;
        const std::int32_t whole = whole_of(total);
        carry = total - whole;
        if (std::abs(carry) < kTolerance) carry = 0;
        return whole;
    };
    std::int32_t w = axis(wheel, d.wheel_carry), p = axis(pan, d.pan_carry);
    HLOG_TRACE(kKernel, "HID wheel: notches accumulated", {"wheel_in", wheel}, {"pan_in", pan},
               {"carried_wheel", carried_wheel}, {"carried_pan", carried_pan}, {"reversed", reversed}, {"wheel", w},
               {"pan", p}, {"left_wheel", d.wheel_carry}, {"left_pan", d.pan_carry});
    const std::uint64_t total = static_cast<std::uint64_t>(std::abs(std::int64_t{w})) +
                                static_cast<std::uint64_t>(std::abs(std::int64_t{p}));
    while (w != 0 || p != 0) {
        const std::int32_t sw = std::clamp(w, -127, 127), sp = std::clamp(p, -127, 127);
        HLOG_TRACE(kTarget, "HID wheel report", {"wheel", sw}, {"pan", sp});
        auto r = write_report(*d.io, d.cleanup_required,
                              build_relative_report(d.held_buttons, 0, 0, static_cast<std::int8_t>(sw),
                                                    static_cast<std::int8_t>(sp)),
                              limits, now);
        if (!r) return base::fail(r.error());
        w -= sw;
        p -= sp;
    }
    return NotchesSent{static_cast<std::uint32_t>(std::min<std::uint64_t>(total, UINT32_MAX)), reversed};
}

base::Result<void> route_wheel(HidBackendState& state, const protocol::input::Wheel& wheel, SystemInjection& system,
                               CursorSync& sync, base::Instant now) {
    const bool marked = wheel.game.value_or(false);
    const WheelUnit unit = wheel.mode == 1 ? WheelUnit::Line : wheel.mode == 2 ? WheelUnit::Page : WheelUnit::Pixel;
    InputPath path = InputPath::Sendinput;
    std::string_view reason;
    std::optional<std::string> detail;
    auto target = [&] { return refresh_hid_target(state, now).verdict; };
    if (state.unusable) {
        reason = marked ? "game-mode wheel, but the device is unusable"
                        : "wheel not marked game, the device is unusable: smooth SendInput";
    } else if (marked) {
        switch (target()) {
            case HidVerdict::Blocked: reason = "game-mode wheel, HID target blocked"; break;
            case HidVerdict::Unknown: reason = "game-mode wheel, HID target unknown"; break;
            case HidVerdict::Allowed:
                path = InputPath::Hid;
                reason = "game-mode wheel: whole HID notches, fractions carried";
                break;
        }
    } else {
        std::optional<std::string_view> meant_for_hid;
        if (state.game_binding != HidBackendState::GameBinding::Off) {
            meant_for_hid = "wheel not marked game, game-only mode: to the game in whole HID notches, fractions carried";
        } else {
            auto facts = sync.watch_foreground_forced(now);
            if (!facts || !facts->window || !facts->elevated || !facts->agent_elevated) {
                reason = "wheel not marked game, the foreground window's elevation cannot be read: smooth SendInput";
            } else {
                detail = facts->exe;
                if (*facts->elevated && !*facts->agent_elevated) {
                    meant_for_hid =
                        "wheel not marked game, the foreground window runs elevated and the agent does not: SendInput "
                        "cannot reach it (UIPI), so whole HID notches, fractions carried";
                } else if (*facts->elevated) {
                    reason = "wheel not marked game, the foreground window runs elevated and so does the agent: smooth "
                             "SendInput reaches it";
                } else {
                    reason = "wheel not marked game, an ordinary window: smooth SendInput";
                }
            }
        }
        if (meant_for_hid) {
            switch (target()) {
                case HidVerdict::Allowed:
                    path = InputPath::Hid;
                    reason = *meant_for_hid;
                    break;
                case HidVerdict::Blocked:
                    reason = "wheel not marked game, meant for HID (game-only mode or an elevated window), but the HID "
                             "target is blocked: SendInput";
                    detail.reset();
                    break;
                case HidVerdict::Unknown:
                    reason = "wheel not marked game, meant for HID (game-only mode or an elevated window), but the HID "
                             "target is unknown: SendInput";
                    detail.reset();
                    break;
            }
        }
    }
    WheelCounts counts;
    if (state.wheel_path.note(path, reason, detail ? std::optional<std::string_view>(*detail) : std::nullopt, now) != 0 &&
        drop_unfinished_notch(state.device, "the wheel's route changed")) {
        ++counts.carry_resets;
    }
    if (!marked && !state.unusable) {
        HLOG_TRACE(kTarget, "wheel not marked game", {"path", path_text(path)}, {"reason", reason}, {"dx", wheel.dx},
                   {"dy", wheel.dy}, {"mode", unit_name(unit)});
    }
    base::Result<void> result;
    if (path == InputPath::Sendinput) {
        system.sendinput_apply(wheel);
    } else {
        if (!marked) {
            if (state.last_stepped_wheel && now >= *state.last_stepped_wheel &&
                now - *state.last_stepped_wheel >= std::chrono::milliseconds(300) &&
                drop_unfinished_notch(state.device, "a pause in the stepped wheel")) {
                ++counts.carry_resets;
            }
            state.last_stepped_wheel = now;
        }
        auto sent = send_wheel_notches(state.device, wheel.dx, wheel.dy, unit, *state.limits, now);
        if (sent) {
            (marked ? counts.hid_game : counts.hid_stepped) = 1;
            counts.hid_notches = sent->notches;
            if (sent->reversed) ++counts.carry_resets;
        } else {
            (marked ? counts.hid_game : counts.hid_stepped) = 1;
            result = base::fail(sent.error());
        }
    }
    if (counts.hid_game + counts.hid_stepped + counts.hid_notches + counts.carry_resets > 0) sync.add_wheel_counts(counts);
    return result;
}

}  // namespace halvern::input
