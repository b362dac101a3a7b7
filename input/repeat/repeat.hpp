#pragma once
// Key auto-repeat of the system injection: a key injected through the
// system does not repeat on Windows, so the most recently pressed
// repeatable key is pressed again after the user's delay and then at the
// user's rate, on the worker thread "halvern-key-repeat", for as long as it
// is held. The viewer repeating the key itself postpones the emulated
// repeat by the full delay. Modifier and lock keys never repeat.
//
// The worker lives only while something is armed and never polls: it waits
// on a wake counter until the next due instant. `run_due` is the worker's
// step on a given instant, so that tests drive it on a manual clock.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/thread.hpp"
#include "base/time.hpp"
#include "platform/keyboard_repeat.hpp"

namespace halvern::input {

struct KeyRepeatSettings {
    base::Duration delay{};
    base::Duration interval{};
};

// The Windows keyboard delay (0 to 3) and speed (0 to 31) settings as read,
// or their failure texts.
struct RawRepeatSettings {
    std::optional<std::int32_t> delay;  // none: the read failed
    std::optional<std::uint32_t> speed;
    std::string delay_error;
    std::string speed_error;
};

// delay = (setting clamped to 0..3, 1 when unreadable) + 1 quarter-seconds;
// interval = 1 / (min(speed, 31) × 27.5 / 31 + 2.5) s (31 when unreadable).
// Logs a failed read and the result at trace.
[[nodiscard]] KeyRepeatSettings repeat_settings_from(const RawRepeatSettings& raw);

// The PC's two settings read now and turned into durations as above; a
// keyboard that is not there reads as two unreadable settings.
[[nodiscard]] KeyRepeatSettings read_key_repeat_settings(platform::KeyboardRepeat* keyboard);

// An unreadable setting ("delay" or "speed"): a warning the first time in
// the process, a trace line after.
void report_unreadable_repeat_setting(std::string_view setting, std::string_view error);
// Tests only: the next unreadable setting warns again.
void forget_unreadable_repeat_setting_said();

[[nodiscard]] bool repeatable_key(std::uint16_t vk);

// Held in a shared reference: the never-joined worker keeps one.
class KeyRepeat : public std::enable_shared_from_this<KeyRepeat> {
public:
    // Presses the key once more when it is still held (answers whether it was).
    using Press = std::function<bool(std::uint16_t vk, bool extended)>;
    using ReadSettings = std::function<KeyRepeatSettings()>;
    // The worker's thread starter (a detached named thread by default).
    KeyRepeat(Press press, ReadSettings settings, const base::Clock& clock, base::ThreadStarter start = {});

    void repeat_key_down(std::uint16_t vk, bool extended, bool was_held, base::Instant now);
    void repeat_key_up(std::uint16_t vk, bool extended, base::Instant now);
    void note_driver_key_press(bool modifier, bool already_held, base::Instant now);
    void stop_key_repeat(std::string_view reason, base::Instant now);

    // One step of the worker at `now`: presses the armed key when due; the
    // instant to come back at, or none when nothing is armed (the worker
    // then ends; `worker_running` goes false).
    [[nodiscard]] std::optional<base::Instant> run_due(base::Instant now);

    [[nodiscard]] bool armed() const;
    [[nodiscard]] bool worker_running() const;

private:
    struct Armed {
        base::Instant next_due;
        base::Instant armed_at;
        KeyRepeatSettings settings;
        std::uint16_t vk = 0;
        bool extended = false;
        std::uint32_t repeats = 0;
        std::uint32_t viewer_repeats = 0;
    };

    void stop_repeat(std::string_view reason, base::Instant now);  // under the lock
    void ensure_worker(base::Instant now);                          // under the lock
    void wake();
    void run_worker();

    Press press_;
    ReadSettings settings_;
    const base::Clock& clock_;
    base::ThreadStarter start_;
    mutable std::mutex mutex_;
    std::optional<Armed> armed_;
    bool worker_running_ = false;
    std::atomic<std::uint32_t> wake_counter_{0};
    std::condition_variable wake_cv_;
};

}  // namespace halvern::input
