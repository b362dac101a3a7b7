#include "input/fakerinput/channel.hpp"

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/log/log.hpp"
#include "input/fakerinput/button_watch.hpp"
#include "input/fakerinput/log_target.hpp"
#include "input/fakerinput/mouse_kernel.hpp"
#include "input/fakerinput/typing.hpp"

namespace halvern::input {
namespace {

using fakerinput::kTarget;
using fakerinput::kPlatform;
constexpr auto kDeadline = std::chrono::milliseconds(250);

base::Error os(const platform::OsError& e) { return base::Error(e.display()); }

base::Result<void> write_once(platform::FakerInputDevice& io, const HidReport& report) {
    if (auto e = io.reset_write_event()) return base::fail(os(*e));
    if (auto e = io.submit(report)) return base::fail(os(*e).context("submitting FakerInput HID report"));
    std::uint32_t bytes = 0;
    auto waited = io.wait(kDeadline, bytes);
    if (!waited) {
        if (bytes == 63 || bytes == 65) return {};
        return base::fail(fmt::format("FakerInput wrote an unexpected report length {}", bytes));
    }
    if (auto c = io.cancel(); c && c->code != platform::os_error::kNotFound) {
        HLOG_WARN(kPlatform, "cancelling FakerInput write failed", {"cancel", c->display()});
    }
    if (auto d = io.drain(); d && d->code != platform::os_error::kOperationAborted) {
        HLOG_WARN(kPlatform, "draining cancelled FakerInput write failed", {"completion", d->display()});
    }
    return base::fail(os(*waited).context("completing FakerInput HID report (250ms deadline)"));
}

void mirror_if_changed(HidBackendState& state, std::uint8_t before) {
    if (state.device.held_buttons != before && state.mirror_buttons) state.mirror_buttons(state.device.held_buttons);
}

void run_release_held_input(HidBackendState& state) {
    if (state.release_held_input) state.release_held_input();
}

void mark_unusable(HidBackendState& state, const base::Error& error) {
    state.unusable = true;
    HLOG_WARN(kTarget,
              "FakerInput device unusable (write and neutral cleanup both failed); using SendInput for the rest of the "
              "session",
              {"error", error.display()});
}

void drop_pending_button(HidBackendState& state) {
    if (state.pending_button) {
        state.pending_button.reset();
        HLOG_TRACE(kTarget, "a button waiting for an absolute move was dropped with the queue");
    }
}

}  // namespace

std::optional<std::uint64_t> FailureLimiter::admit(base::Instant now) {
    std::lock_guard lock(mutex_);
    const std::uint64_t before = count_;
    ++count_;
    if (last_ && now >= *last_ && now - *last_ < std::chrono::seconds(10)) return std::nullopt;
    if (last_ && now < *last_) return std::nullopt;
    last_ = now;
    count_ = 0;
    return before;
}

base::Result<void> write_report(platform::FakerInputDevice& io, bool& cleanup_required, const HidReport& report,
                                ReportLimits& limits, base::Instant now) {
    auto r = write_once(io, report);
    if (r) return r;
    cleanup_required = true;
    if (auto held = limits.report_failed.admit(now)) {
        HLOG_WARN(kTarget, "FakerInput report failed; neutral cleanup required before more input",
                  {"error", r.error().display()}, {"report_id", report[2]}, {"suppressed", *held});
    }
    return r;
}

base::Result<void> neutral_cleanup(HidDevice& d, ReportLimits& limits, base::Instant now) {
    if (d.keyboard_dirty || d.media_dirty || d.mouse_dirty) {
        HLOG_DEBUG(kTarget, "releasing held FakerInput state", {"keys", d.held_keys.size()},
                   {"modifiers", d.held_modifiers}, {"buttons", d.held_buttons}, {"media", d.held_media});
    }
    d.move_carry_x = d.move_carry_y = 0;
    (void)drop_unfinished_notch(d, "release");
    base::Result<void> result;
    if (d.keyboard_dirty) {
        auto r = write_report(*d.io, d.cleanup_required, build_keyboard_report(0, {}), limits, now);
        if (r) {
            d.held_keys.clear();
            d.held_modifiers = 0;
            d.keyboard_dirty = false;
        } else {
            result = r;
        }
    }
    if (d.media_dirty) {
        auto r = write_report(*d.io, d.cleanup_required, build_media_report(0), limits, now);
        if (r) {
            d.held_media = 0;
            d.media_dirty = false;
        } else {
            result = r;
        }
    }
    if (d.mouse_dirty) {
        auto r = write_report(*d.io, d.cleanup_required, build_relative_report(0, 0, 0, 0, 0), limits, now);
        if (r) {
            d.held_buttons = 0;
            d.mouse_dirty = false;
        } else {
            result = r;
        }
    }
    if (!result) return result;
    if (d.cleanup_required) HLOG_DEBUG(kTarget, "FakerInput neutral cleanup recovered; accepting new input");
    d.cleanup_required = false;
    return {};
}

HidTarget check_input_desktop(platform::DesktopSystem& desktop) {
    auto own = desktop.process_session_id();
    if (!own) return {HidVerdict::Unknown, "own session id unavailable"};
    if (*own != desktop.active_console_session()) return {HidVerdict::Blocked, "not the active console session"};
    platform::InputDesktopAnswer answer = desktop.input_desktop();
    if (answer.open_error) return {HidVerdict::Blocked, "input desktop inaccessible (secure desktop?)"};
    if (answer.close_error) {
        HLOG_WARN(kTarget, "closing input desktop metadata handle failed", {"error", *answer.close_error});
    }
    if (!answer.name) return {HidVerdict::Blocked, "input desktop name unavailable"};
    std::string name = answer.name->substr(0, answer.name->find('\0'));
    if (base::iequals_ascii(name, "default")) return {HidVerdict::Allowed, "default desktop of the active console session"};
    return {HidVerdict::Blocked, "input on a non-default desktop"};
}

HidTarget refresh_hid_target(HidBackendState& state, base::Instant now) {
    if (state.target && state.target_at &&
        (now < *state.target_at || now - *state.target_at < std::chrono::milliseconds(100))) {
        return *state.target;
    }
    HidTarget t = check_input_desktop(*state.desktop);
    if (state.target_logged != t.verdict) {
        switch (t.verdict) {
            case HidVerdict::Allowed: HLOG_DEBUG(kTarget, "HID target allowed", {"reason", t.reason}); break;
            case HidVerdict::Unknown:
                HLOG_DEBUG(kTarget, "HID target unknown: new presses/moves go through SendInput", {"reason", t.reason});
                break;
            case HidVerdict::Blocked: {
                HLOG_WARN(kTarget, "HID target blocked: releasing held input; new presses/moves go through SendInput",
                          {"reason", t.reason});
                drop_pending_typing(state, "HID target blocked");
                state.press_times.clear();
                drop_pending_button(state);
                end_all_button_watches(state.watch, "HID target blocked");
                const std::uint8_t before = state.device.held_buttons;
                if (auto r = neutral_cleanup(state.device, *state.limits, now); !r) {
                    HLOG_ERROR(kTarget, "HID blocked-target cleanup failed", {"error", r.error().display()});
                }
                mirror_if_changed(state, before);
                run_release_held_input(state);
                break;
            }
        }
        state.target_logged = t.verdict;
    }
    state.target = t;
    state.target_at = now;
    return t;
}

void recover_after_write_failure(HidBackendState& state, base::Instant now) {
    if (state.unusable || !state.device.cleanup_required) return;
    if (!state.queue.empty()) {
        abandon_queued_input(state, "a driver write failed while game text was queued", now);
        return;
    }
    end_all_button_watches(state.watch, "a driver write failed");
    const std::uint8_t before = state.device.held_buttons;
    if (auto r = neutral_cleanup(state.device, *state.limits, now); !r) {
        mark_unusable(state, r.error());
        run_release_held_input(state);
        drop_pending_button(state);
    }
    mirror_if_changed(state, before);
}

void release_device_input(HidBackendState& state, base::Instant now) {
    drop_pending_typing(state, "release_all");
    state.press_times.clear();
    drop_pending_button(state);
    end_all_button_watches(state.watch, "release_all");
    const std::uint8_t before = state.device.held_buttons;
    if (!state.unusable) {
        HLOG_TRACE(kTarget, "FakerInput release requested");
        for (int attempt = 1; attempt <= 3; ++attempt) {
            auto r = neutral_cleanup(state.device, *state.limits, now);
            if (r) break;
            HLOG_WARN(kTarget, "FakerInput release_all failed; retaining pending releases",
                      {"error", r.error().display()}, {"attempt", attempt});
        }
    }
    mirror_if_changed(state, before);
    run_release_held_input(state);
}

void abandon_queued_input(HidBackendState& state, std::string_view reason, base::Instant now) {
    drop_pending_typing(state, reason);
    state.press_times.clear();
    drop_pending_button(state);
    end_all_button_watches(state.watch, reason);
    const std::uint8_t before = state.device.held_buttons;
    if (!state.unusable) {
        if (auto r = neutral_cleanup(state.device, *state.limits, now); !r) {
            mark_unusable(state, r.error());
        }
    }
    mirror_if_changed(state, before);
    run_release_held_input(state);
}

bool queued_input_may_proceed(HidBackendState& state, std::optional<std::uint64_t> foreground, base::Instant now) {
    using Binding = HidBackendState::GameBinding;
    if ((state.game_binding == Binding::Window && foreground != state.game_window) ||
        state.game_binding == Binding::Lost) {
        if (!state.queue.empty() || !state.held_wheels.empty()) abandon_queued_input(state, "game-only mode: the game's window lost the front", now);
        return false;
    }
    if (state.unusable) return true;
    state.target.reset();
    switch (refresh_hid_target(state, now).verdict) {
        case HidVerdict::Allowed: return true;
        case HidVerdict::Blocked:
            if (!state.queue.empty() || !state.held_wheels.empty()) abandon_queued_input(state, "HID target blocked before queued input", now);
            return false;
        case HidVerdict::Unknown:
            if (!state.queue.empty() || !state.held_wheels.empty()) abandon_queued_input(state, "HID target unknown before queued input", now);
            return false;
    }
    return false;
}

void log_rejected_input(ReportLimits& limits, const base::Error& error, base::Instant now) {
    if (auto held = limits.rejected_input.admit(now)) {
        HLOG_WARN(kTarget, "FakerInput rejected or failed input", {"error", error.display()}, {"suppressed", *held});
    }
}

}  // namespace halvern::input
