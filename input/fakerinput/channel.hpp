#pragma once
// The FakerInput report channel: one 65-byte report written at a time with
// a 250 ms completion deadline, the held state the driver was told, the
// neutral cleanup that tells it nothing is down, what follows a failed
// write (cleanup, and when that fails too the device is unusable for the
// rest of the connection), and the HID target: whether HID input reaches
// the user now. Everything here runs under the backend lock of the open
// connection, except `check_input_desktop`.

#include <chrono>
#include <deque>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/time.hpp"
#include "input/fakerinput/button_watch_state.hpp"
#include "input/fakerinput/report.hpp"
#include "input/fakerinput/typing_job.hpp"
#include "input/line_gate/line_gate.hpp"
#include "platform/fakerinput_device.hpp"
#include "platform/secure_desktop.hpp"
#include "protocol/input_message.hpp"

namespace halvern::input {

// One failure line a site, at most once per 10 s, counting what it held
// back. Failures are counted even when the line's level is off.
class FailureLimiter {
public:
    // The number held back since the last line, when a line may go out now.
    [[nodiscard]] std::optional<std::uint64_t> admit(base::Instant now);

private:
    std::mutex mutex_;
    std::optional<base::Instant> last_;
    std::uint64_t count_ = 0;
};

// The two limited lines of the channel; one record for the process.
struct ReportLimits {
    FailureLimiter report_failed;
    FailureLimiter rejected_input;
};

struct HidDevice {
    explicit HidDevice(platform::FakerInputDevice& io) : io(&io) {}
    platform::FakerInputDevice* io;
    double move_carry_x = 0, move_carry_y = 0;
    double wheel_carry = 0, pan_carry = 0;
    bool wheel_clamp_said = false;
    std::uint8_t held_buttons = 0;
    std::set<std::uint8_t> held_keys;
    std::uint8_t held_modifiers = 0;
    std::uint8_t held_media = 0;
    bool keyboard_dirty = false;
    bool media_dirty = false;
    bool mouse_dirty = false;
    bool cleanup_required = false;
};

// Writes one report; on any failure sets `cleanup_required` and logs the
// limited failure line.
[[nodiscard]] base::Result<void> write_report(platform::FakerInputDevice& io, bool& cleanup_required,
                                              const HidReport& report, ReportLimits& limits, base::Instant now);

// Tells the driver that nothing is down, for each kind whose dirty flag is
// set; every step is tried, the last failure is the result.
[[nodiscard]] base::Result<void> neutral_cleanup(HidDevice& device, ReportLimits& limits, base::Instant now);

enum class HidVerdict { Allowed, Blocked, Unknown };

struct HidTarget {
    HidVerdict verdict = HidVerdict::Unknown;
    std::string reason;
    friend bool operator==(const HidTarget&, const HidTarget&) = default;
};

[[nodiscard]] HidTarget check_input_desktop(platform::DesktopSystem& desktop);

// Input waiting to be replayed through the device router not before its
// instant (a tap's deferred release, a button waiting for an absolute move
// to show). The typing worker replays it in order.
// A game text message typed through the driver is queued as its job, its
// cleaned text in `event`. A game text too long to be typed waits as its
// text marked `by_unicode`: in its turn it goes whole through the system
// injection, never through the driver.
struct QueuedInput {
    protocol::InputMessage event;
    std::optional<base::Instant> not_before;
    base::Instant arrival;
    std::unique_ptr<TypingJob> job = nullptr;
    bool by_unicode = false;
};

// The FakerInput side's state behind the backend lock.
struct HidBackendState {
    HidBackendState(platform::FakerInputDevice& io, platform::DesktopSystem& desktop, ReportLimits& limits)
        : device(io), desktop(&desktop), limits(&limits) {}

    HidDevice device;
    platform::DesktopSystem* desktop;
    ReportLimits* limits;
    std::optional<HidTarget> target;
    std::optional<base::Instant> target_at;
    std::optional<HidVerdict> target_logged;
    bool unusable = false;
    // Held input's press instants: key usage << 8 | class (0 key, 1
    // modifier, 2 media); button number << 8 | 0xFF.
    std::map<std::uint16_t, base::Instant> press_times;
    // A button waits for an absolute move to show since then.
    std::optional<base::Instant> pending_button;
    // Game-only mode's binding: off, the game's window, or the game's window lost.
    enum class GameBinding { Off, Window, Lost } game_binding = GameBinding::Off;
    std::uint64_t game_window = 0;
    std::optional<base::Instant> last_stepped_wheel;
    // The input queue; `flushing` while it is sent all at once.
    std::deque<QueuedInput> queue;
    bool flushing = false;
    // Bumped at every push, pop and drop of the queue; wakes the worker.
    std::uint64_t queue_changes = 0;
    // The arrival of the last replayed entry and when it was replayed.
    struct ReplayClock {
        base::Instant arrival;
        base::Instant replayed;
    };
    std::optional<ReplayClock> replay_clock;
    // Wheels waiting for the typing's modifiers to go up.
    std::deque<protocol::input::Wheel> held_wheels;
    // The typing's account of the burst, and what it keeps between messages.
    TypingAccount account;
    CapsMemory caps;
    LayoutMemory layout_memory;
    // The keyboard layouts of the windows typed into; none: every character
    // of game text goes by Unicode.
    platform::LayoutHost* layouts = nullptr;
    // The arrival of the queue entry being replayed, if any.
    std::optional<base::Instant> replaying_arrival;
    struct AbsoluteMove {
        base::Instant at;
        std::int32_t px, py;
    };
    std::optional<AbsoluteMove> last_absolute;
    bool cursor_notice_said = false;
    std::uint64_t deferred_releases = 0;
    ButtonWatchState watch;
    // The via and reason of the last "game text path" line said at debug.
    std::optional<std::pair<std::string, std::string>> last_text_path;
    EventLineGate key_line_gate;
    PathTracker wheel_path{"wheel"};
    PathTracker position_path{"position (m)"};
    // The shared handles' parts the channel reaches: the system side's
    // release of everything, and the cursor sync's copy of the held buttons.
    std::function<void()> release_held_input;
    std::function<void(std::uint8_t)> mirror_buttons;
};

[[nodiscard]] HidTarget refresh_hid_target(HidBackendState& state, base::Instant now);
void recover_after_write_failure(HidBackendState& state, base::Instant now);
void release_device_input(HidBackendState& state, base::Instant now);
// Drops queued input and returns the driver to neutral.
void abandon_queued_input(HidBackendState& state, std::string_view reason, base::Instant now);
// Whether input that waited behind typing may be replayed now; drops the
// queue when the game lost the front or HID may not drive the desktop.
// `foreground` is the window in front now.
[[nodiscard]] bool queued_input_may_proceed(HidBackendState& state, std::optional<std::uint64_t> foreground,
                                            base::Instant now);
void log_rejected_input(ReportLimits& limits, const base::Error& error, base::Instant now);

}  // namespace halvern::input
