#include "input/fakerinput/buttons.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/overload.hpp"
#include "input/fakerinput/button_watch.hpp"
#include "input/fakerinput/keyboard.hpp"
#include "input/fakerinput/log_target.hpp"

namespace halvern::input {
namespace {

using fakerinput::kTarget;
constexpr auto kMinHold = std::chrono::milliseconds(30);
constexpr auto kMoveWindow = std::chrono::milliseconds(8);
constexpr auto kRecheck = std::chrono::microseconds(500);

std::int64_t us(base::Duration d) { return std::chrono::duration_cast<std::chrono::microseconds>(d).count(); }

std::int32_t saturate(double v) { return static_cast<std::int32_t>(std::clamp(v, -2147483648.0, 2147483647.0)); }

base::Result<void> write_relative_steps(HidBackendState& state, std::int64_t x, std::int64_t y, base::Instant now) {
    HidDevice& d = state.device;
    while (x != 0 || y != 0) {
        const auto sx = static_cast<std::int16_t>(std::clamp<std::int64_t>(x, -32767, 32767));
        const auto sy = static_cast<std::int16_t>(std::clamp<std::int64_t>(y, -32767, 32767));
        auto r = write_report(*d.io, d.cleanup_required, build_relative_report(d.held_buttons, sx, sy, 0, 0),
                              *state.limits, now);
        if (!r) return r;
        x -= sx;
        y -= sy;
    }
    return {};
}

void queue_front(HidBackendState& state, const protocol::InputMessage& event, base::Instant not_before,
                 base::Instant now) {
    state.queue.push_front(QueuedInput{event, not_before, state.replaying_arrival.value_or(now)});
    ++state.queue_changes;
}

void settle(MouseContext& m, base::Instant now) {
    m.state.last_absolute.reset();
    if (m.state.pending_button) {
        m.sync.note_order_wait(now - *m.state.pending_button, false, now);
        m.state.pending_button.reset();
    }
}

}  // namespace

base::Result<void> write_absolute_report(HidBackendState& state, std::int32_t px, std::int32_t py, std::int32_t width,
                                         std::int32_t height, base::Instant now) {
    if (width <= 0 || height <= 0) return base::fail("primary screen size unavailable");
    const std::int32_t cx = std::clamp(px, 0, width - 1), cy = std::clamp(py, 0, height - 1);
    auto scale = [](std::int32_t p, std::int32_t span) {
        return static_cast<std::uint16_t>(std::clamp(std::round((p + 0.5) * 32768.0 / span), 0.0, 32767.0));
    };
    const std::uint16_t x = scale(cx, width), y = scale(cy, height);
    HLOG_TRACE(kTarget, "HID absolute report", {"px", px}, {"py", py}, {"x", x}, {"y", y});
    HidDevice& d = state.device;
    return write_report(*d.io, d.cleanup_required, build_absolute_report(x, y), *state.limits, now);
}

base::Result<void> hid_absolute_move(MouseContext& m, double x, double y, base::Instant now) {
    if (!std::isfinite(x) || !std::isfinite(y)) return base::fail("non-finite absolute position");
    MoveDecision d = m.sync.place_absolute(x, y, InputPath::Hid, now);
    const auto* p = std::get_if<decision::Point>(&d);
    if (!p) return base::fail("primary screen size unavailable");
    (void)m.state.position_path.note(InputPath::Hid,
                                     "target allowed: FakerInput's absolute report (report 4) onto the pixel's centre",
                                     std::nullopt, now);
    base::Result<void> r = base::fail("primary screen size unavailable");
    if (p->width >= 1 && p->height >= 1) {
        m.state.device.mouse_dirty = true;
        r = write_absolute_report(m.state, p->px, p->py, p->width, p->height, now);
    }
    if (!r) {
        m.state.last_absolute.reset();
        m.sync.note_send_failed("the HID absolute report (m) failed");
        return r;
    }
    m.state.device.mouse_dirty = m.state.device.held_buttons != 0;
    m.state.last_absolute = HidBackendState::AbsoluteMove{now, p->px, p->py};
    return {};
}

base::Result<void> hid_relative_move(MouseContext& m, const protocol::input::Rel& rel, base::Instant now) {
    MoveDecision d = m.sync.plan_relative_move(rel, m.state.device.held_buttons != 0, InputPath::Hid, now);
    // Moves made while a watched press is held.
    for (auto& slot : m.state.watch.slots) {
        if (!slot.press || !slot.held_since) continue;
        auto& count = std::holds_alternative<decision::Camera>(d)  ? slot.camera_moves
                       : std::holds_alternative<decision::Exact>(d) ? slot.exact_moves
                                                                    : slot.exact_moves;
        if ((std::holds_alternative<decision::Camera>(d) || std::holds_alternative<decision::Exact>(d)) &&
            count < UINT32_MAX) {
            ++count;
        }
    }
    return std::visit(
        base::Overload{
            [&](const decision::Camera&) -> base::Result<void> {
                if (!std::isfinite(rel.dx) || !std::isfinite(rel.dy)) {
                    return base::fail("non-finite relative mouse delta");
                }
                if (m.screen.width <= 0 || m.screen.height <= 0) return base::fail("primary screen size unavailable");
                HidDevice& dev = m.state.device;
                const double tx = dev.move_carry_x + std::clamp(rel.dx, -1.0, 1.0) * m.screen.width;
                const double ty = dev.move_carry_y + std::clamp(rel.dy, -1.0, 1.0) * m.screen.height;
                const std::int32_t cx = saturate(std::round(tx)), cy = saturate(std::round(ty));
                dev.move_carry_x = tx - cx;
                dev.move_carry_y = ty - cy;
                if (cx == 0 && cy == 0) return {};
                return write_relative_steps(m.state, cx, cy, now);
            },
            [&](const decision::Point& p) -> base::Result<void> {
                auto r = write_absolute_report(m.state, p.px, p.py, p.width, p.height, now);
                if (!r) {
                    m.state.last_absolute.reset();
                    m.sync.note_send_failed("the HID absolute report failed");
                    return r;
                }
                m.state.last_absolute = HidBackendState::AbsoluteMove{now, p.px, p.py};
                return {};
            },
            [&](const decision::Exact& e) -> base::Result<void> {
                auto r = write_relative_steps(m.state, e.cx, e.cy, now);
                if (!r) m.sync.note_send_failed("the HID relative report failed");
                return r;
            },
            [&](const decision::None&) -> base::Result<void> { return {}; },
        },
        d);
}

base::Result<void> write_button_report(HidBackendState& state, std::uint8_t button, bool press, base::Instant now) {
    if (button > 2) return base::fail(fmt::format("unsupported mouse button {}", button));
    HidDevice& d = state.device;
    const std::uint8_t bit = button_bit_of(button);
    const std::uint8_t next = press ? (d.held_buttons | bit) : (d.held_buttons & ~bit);
    d.mouse_dirty = true;
    auto r = write_report(*d.io, d.cleanup_required, build_relative_report(next, 0, 0, 0, 0), *state.limits, now);
    if (!r) return r;
    const bool changed = next != d.held_buttons;
    d.held_buttons = next;
    d.mouse_dirty = next != 0;
    log_mouse_button(button, press, changed, "fakerinput");
    return {};
}

base::Result<void> change_hid_button(MouseContext& m, std::uint8_t button, bool press, base::Instant now) {
    const std::uint8_t before = m.state.device.held_buttons;
    if (auto r = write_button_report(m.state, button, press, now); !r) return r;
    if (m.state.device.held_buttons == before) return {};
    m.sync.note_hid_buttons(m.state.device.held_buttons, std::pair{button_bit_of(button), press}, now);
    if (m.state.game_binding == HidBackendState::GameBinding::Window) {
        start_button_watch(m.state, m.cursor, button_bit_of(button), press, now);
    }
    return {};
}

bool wait_for_absolute_move(MouseContext& m, const protocol::InputMessage& event, base::Instant now) {
    auto& s = m.state;
    if (!s.last_absolute) return false;
    const auto age = now >= s.last_absolute->at ? now - s.last_absolute->at : base::Duration{};
    auto cursor = m.cursor.cursor();
    if (!cursor) {
        if (!s.cursor_notice_said) {
            s.cursor_notice_said = true;
            HLOG_DEBUG(kTarget,
                       "button after an absolute move: the cursor is unreadable, so the button goes without waiting "
                       "for the move to show (said once; further ones at trace)",
                       {"error", cursor.error().display()});
        } else {
            HLOG_TRACE(kTarget, "button after an absolute move: the cursor is unreadable; not waiting",
                       {"error", cursor.error().display()});
        }
        settle(m, now);
        return false;
    }
    const auto [px, py] = std::pair{s.last_absolute->px, s.last_absolute->py};
    if (std::abs(cursor->x - px) <= 1 && std::abs(cursor->y - py) <= 1) {
        HLOG_TRACE(kTarget, "button after an absolute move: the cursor is there; it goes", {"age_us", us(age)},
                   {"waited", s.pending_button.has_value()});
        settle(m, now);
        return false;
    }
    if (age >= kMoveWindow) {
        if (!s.pending_button) {
            HLOG_TRACE(kTarget, "button long after an absolute move, the cursor elsewhere; it goes",
                       {"move_age_ms", base::to_ms(age)});
            s.last_absolute.reset();
            return false;
        }
        HLOG_DEBUG(kTarget,
                   "button after an absolute move: the cursor did not show the move in time; the button goes anyway "
                   "(a clipped cursor, the PC's own mouse, another desktop?)",
                   {"waited_ms", base::to_ms(now - *s.pending_button)}, {"move_age_ms", base::to_ms(age)}, {"px", px},
                   {"py", py}, {"cursor_x", cursor->x}, {"cursor_y", cursor->y});
        m.sync.note_order_wait(now - *s.pending_button, true, now);
        s.last_absolute.reset();
        s.pending_button.reset();
        return false;
    }
    if (s.flushing) {
        HLOG_TRACE(kTarget, "button after an absolute move: the queue is sent at once; not waiting");
        settle(m, now);
        return false;
    }
    const bool first = !s.pending_button;
    if (first) s.pending_button = now;
    const base::Instant not_before = std::min(s.last_absolute->at + kMoveWindow, now + kRecheck);
    HLOG_TRACE(kTarget, "button after an absolute move waits for it to show", {"first", first},
               {"move_age_us", us(age)}, {"waited_us", us(now - *s.pending_button)}, {"px", px}, {"py", py},
               {"cursor_x", cursor->x}, {"cursor_y", cursor->y});
    queue_front(s, event, not_before, now);
    return true;
}

namespace {

// The typing account's tap rows: the viewer page's own keys by name, the
// viewer's keyboard only counted.
void note_tap_deferral(TypingAccount& account, const protocol::InputMessage& release, bool button,
                       base::Duration held) {
    ++account.tap_deferrals;
    if (!account.tap_shortest || held < *account.tap_shortest) account.tap_shortest = held;
    if (button) {
        ++account.tap_buttons;
        return;
    }
    const auto* key = std::get_if<protocol::input::Key>(&release);
    if (key && (key->src == protocol::KeyOrigin::Cell || key->src == protocol::KeyOrigin::Sheet)) {
        account.tap_keys.tally(key->code);
    } else {
        ++account.tap_keys_other;
    }
}

}  // namespace

base::Result<void> release_with_min_hold(MouseContext& m, std::uint16_t id, const protocol::InputMessage& release,
                                         base::Instant now) {
    auto& s = m.state;
    const bool button = (id & 0xFF) == 0xFF;
    if (auto it = s.press_times.find(id); it != s.press_times.end()) {
        const base::Instant due = it->second + kMinHold;
        if (due > now && !s.flushing) {
            ++s.deferred_releases;
            note_tap_deferral(s.account, release, button, now - it->second);
            HLOG_TRACE(kTarget, "HID release deferred: a tap shorter than the minimum hold", {"button", button},
                       {"held_ms", base::to_ms(now - it->second)}, {"wait_ms", base::to_ms(due - now)},
                       {"deferred", s.deferred_releases});
            queue_front(s, release, due, now);
            return {};
        }
    }
    if (!button) {
        s.press_times.erase(id);
        const HidKey key{static_cast<HidKeyClass>(id & 0xFF), static_cast<std::uint8_t>(id >> 8)};
        return press_device_key(s.device, key, false, *s.limits, now);
    }
    if (wait_for_absolute_move(m, release, now)) return {};
    s.press_times.erase(id);
    return change_hid_button(m, static_cast<std::uint8_t>(id >> 8), false, now);
}

bool button_held_through_sendinput(SystemHeldInput& held, std::uint8_t button) {
    std::lock_guard lock(held.mutex);
    return held.buttons.contains(button);
}

}  // namespace halvern::input
