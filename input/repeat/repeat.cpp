#include "input/repeat/repeat.hpp"

#include <atomic>

#include <algorithm>
#include <cmath>

#include "base/log/log.hpp"
#include "base/thread.hpp"
#include "base/time.hpp"

namespace halvern::input {
namespace {

constexpr const char* kTarget = "halvern_input::repeat";

using base::whole_ms;

double real_ms(base::Duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

namespace {
std::atomic<bool> unreadable_said{false};
}  // namespace

void report_unreadable_repeat_setting(std::string_view setting, std::string_view error) {
    if (!unreadable_said.exchange(true)) {
        HLOG_WARN(kTarget, "keyboard repeat setting unreadable; Windows' default used", {"setting", setting},
                  {"error", error});
    } else {
        HLOG_TRACE(kTarget, "keyboard repeat setting unreadable; Windows' default used", {"setting", setting},
                   {"error", error});
    }
}

void forget_unreadable_repeat_setting_said() { unreadable_said = false; }

KeyRepeatSettings repeat_settings_from(const RawRepeatSettings& raw) {
    std::int32_t delay = 1;
    if (!raw.delay) {
        report_unreadable_repeat_setting("delay", raw.delay_error);
    } else {
        delay = *raw.delay < 0 ? 1 : std::min(*raw.delay, 3);
    }
    std::uint32_t speed = 31;
    if (!raw.speed) {
        report_unreadable_repeat_setting("speed", raw.speed_error);
    } else {
        speed = std::min<std::uint32_t>(*raw.speed, 31);
    }
    KeyRepeatSettings s;
    s.delay = std::chrono::milliseconds(250 * (delay + 1));
    const double per_second = speed * 27.5 / 31 + 2.5;
    s.interval = std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(1.0 / per_second));
    HLOG_TRACE(kTarget, "keyboard repeat settings", {"delay_setting", delay}, {"speed_setting", speed},
               {"delay_ms", whole_ms(s.delay)}, {"interval_ms", real_ms(s.interval)});
    return s;
}

KeyRepeatSettings read_key_repeat_settings(platform::KeyboardRepeat* keyboard) {
    RawRepeatSettings raw;
    if (!keyboard) {
        raw.delay_error = raw.speed_error = "the keyboard's settings are not reachable here";
        return repeat_settings_from(raw);
    }
    if (auto delay = keyboard->keyboard_delay()) {
        raw.delay = *delay;
    } else {
        raw.delay_error = delay.error().display();
    }
    if (auto speed = keyboard->keyboard_speed()) {
        raw.speed = *speed;
    } else {
        raw.speed_error = speed.error().display();
    }
    return repeat_settings_from(raw);
}

bool repeatable_key(std::uint16_t vk) {
    if (vk >= 0x10 && vk <= 0x12) return false;
    if (vk == 0x14 || vk == 0x5B || vk == 0x5C || vk == 0x90 || vk == 0x91) return false;
    if (vk >= 0xA0 && vk <= 0xA5) return false;
    return true;
}

KeyRepeat::KeyRepeat(Press press, ReadSettings settings, const base::Clock& clock, base::ThreadStarter start)
    : press_(std::move(press)), settings_(std::move(settings)), clock_(clock), start_(std::move(start)) {
    // Never joined: the worker ends by itself once nothing is armed.
    if (!start_) start_ = base::detached_thread_starter();
}

void KeyRepeat::repeat_key_down(std::uint16_t vk, bool extended, bool was_held, base::Instant now) {
    {
        std::lock_guard lock(mutex_);
        if (armed_ && armed_->vk == vk && armed_->extended == extended) {
            armed_->next_due = now + armed_->settings.delay;
            if (armed_->viewer_repeats < UINT32_MAX) ++armed_->viewer_repeats;
            if (armed_->viewer_repeats == 1) {
                HLOG_DEBUG(kTarget, "the viewer repeats the held key itself: emulated repeat yields while it does",
                           {"emulated_so_far", armed_->repeats});
            } else {
                HLOG_TRACE(kTarget, "viewer's key repeat: emulated repeat postponed by the delay",
                           {"viewer_repeats", armed_->viewer_repeats});
            }
        } else if (repeatable_key(vk)) {
            stop_repeat("another key pressed", now);
            KeyRepeatSettings s = settings_();
            HLOG_TRACE(kTarget, "key auto-repeat armed", {"delay_ms", whole_ms(s.delay)},
                       {"interval_ms", real_ms(s.interval)});
            armed_ = Armed{now + s.delay, now, s, vk, extended, 0, 0};
        } else if (was_held) {
            HLOG_TRACE(kTarget, "a held modifier pressed again: auto-repeat state unchanged");
        } else {
            stop_repeat("modifier or lock key pressed", now);
        }
        ensure_worker(now);
    }
    wake();
}

void KeyRepeat::repeat_key_up(std::uint16_t vk, bool extended, base::Instant now) {
    {
        std::lock_guard lock(mutex_);
        if (armed_ && armed_->vk == vk && armed_->extended == extended) stop_repeat("key released", now);
    }
    wake();
}

void KeyRepeat::note_driver_key_press(bool modifier, bool already_held, base::Instant now) {
    {
        std::lock_guard lock(mutex_);
        if (armed_) {
            if (modifier && already_held) {
                HLOG_TRACE(kTarget, "a held HID modifier pressed again: auto-repeat state unchanged");
            } else {
                stop_repeat("a key pressed through the driver", now);
            }
        }
    }
    wake();
}

void KeyRepeat::stop_key_repeat(std::string_view reason, base::Instant now) {
    {
        std::lock_guard lock(mutex_);
        stop_repeat(reason, now);
    }
    wake();
}

void KeyRepeat::stop_repeat(std::string_view reason, base::Instant now) {
    if (!armed_) return;
    Armed a = *armed_;
    armed_.reset();
    const std::uint64_t held_ms = whole_ms(now - a.armed_at);
    if (a.repeats > 0) {
        HLOG_DEBUG(kTarget, "key auto-repeat stopped", {"reason", reason}, {"repeats", a.repeats},
                   {"viewer_repeats", a.viewer_repeats}, {"held_ms", held_ms});
    } else {
        HLOG_TRACE(kTarget, "key auto-repeat disarmed before its first repeat", {"reason", reason},
                   {"viewer_repeats", a.viewer_repeats}, {"held_ms", held_ms});
    }
}

void KeyRepeat::ensure_worker(base::Instant now) {
    if (!armed_ || worker_running_) return;
    auto started = start_("halvern-key-repeat", [self = weak_from_this().lock(), this] { run_worker(); });
    if (started) {
        worker_running_ = true;
        HLOG_TRACE(kTarget, "key repeat worker started");
        return;
    }
    HLOG_WARN(kTarget, "key auto-repeat unavailable: its thread did not start; the key stays held without repeating",
              {"error", started.error().display()});
    stop_repeat("worker thread did not start", now);
}

void KeyRepeat::wake() {
    {
        // Taken so that a waiter between its check and its wait cannot miss it.
        std::lock_guard lock(mutex_);
        wake_counter_.fetch_add(1);
    }
    wake_cv_.notify_all();
}

std::optional<base::Instant> KeyRepeat::run_due(base::Instant now) {
    std::lock_guard lock(mutex_);
    for (;;) {
        if (!armed_) {
            worker_running_ = false;
            HLOG_TRACE(kTarget, "key repeat worker exits: nothing repeats");
            return std::nullopt;
        }
        if (now < armed_->next_due) return armed_->next_due;
        const auto late = now - armed_->next_due;
        if (armed_->repeats < UINT32_MAX) ++armed_->repeats;
        if (armed_->repeats == 1) {
            HLOG_DEBUG(kTarget, "key auto-repeat started (SendInput path: Windows does not repeat injected keys)",
                       {"delay_ms", whole_ms(armed_->settings.delay)},
                       {"interval_ms", real_ms(armed_->settings.interval)}, {"viewer_repeats", armed_->viewer_repeats});
        }
        auto late_us = std::chrono::duration_cast<std::chrono::microseconds>(late).count();
        HLOG_TRACE(kTarget, "emulated key repeat", {"n", armed_->repeats},
                   {"late_us", static_cast<std::uint64_t>(std::max<std::int64_t>(late_us, 0))});
        armed_->next_due += armed_->settings.interval;
        if (armed_->next_due <= now) armed_->next_due = now + armed_->settings.interval;
        if (!press_(armed_->vk, armed_->extended)) stop_repeat("key no longer held", now);
    }
}

void KeyRepeat::run_worker() {
    std::unique_lock lock(mutex_, std::defer_lock);
    for (;;) {
        auto due = run_due(clock_.now());
        if (!due) return;
        lock.lock();
        const std::uint32_t seen = wake_counter_.load();
        // A step may have been made between run_due and here: wait only
        // while nothing changed and the instant has not come.
        wake_cv_.wait_until(lock, std::chrono::steady_clock::now() + (*due - clock_.now()),
                            [&] { return wake_counter_.load() != seen; });
        lock.unlock();
    }
}

bool KeyRepeat::armed() const {
    std::lock_guard lock(mutex_);
    return armed_.has_value();
}

bool KeyRepeat::worker_running() const {
    std::lock_guard lock(mutex_);
    return worker_running_;
}

}  // namespace halvern::input
