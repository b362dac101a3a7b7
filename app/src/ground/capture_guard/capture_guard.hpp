#pragma once
// The pairing shield (managed state `capture`): while the main window shows
// a pairing code it is kept out of the video through its display affinity,
// and put back once the panel has closed and no code is left. Window calls
// run on the main thread only, with the shield's lock held across them; a
// request from another thread is handed to the main thread as a "look"
// (one waiting at a time) that applies the newest wanted state.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.hpp"
#include "base/time.hpp"

namespace halvern::platform::shell {
class AppHandle;
}

namespace halvern::app::capture_guard {

// Records the calling thread as the main thread (the set-up hook does, first).
void record_main_thread();
// True on the recorded main thread, or, with none recorded, on a thread named "main".
[[nodiscard]] bool on_main_thread();

// What was last applied to the recorded window.
enum class ShieldState : std::uint8_t { off = 0, excluded = 1, blacked = 2, failed_on = 3, failed_off = 4, unknown = 255 };
[[nodiscard]] std::string_view shield_state_name(ShieldState state);

using PostLook = std::function<base::Result<void>(std::function<void()>)>;
using BuildReader = std::function<std::expected<std::uint32_t, std::string>()>;

// The first Windows build that leaves a window out of capture rather than
// showing it black.
inline constexpr std::uint32_t kExcludeFromCaptureBuild = 19041;

struct CaptureGuard {
    std::mutex mutex;  // over the shield record below
    // While now is before it, the shield stays on whatever is asked.
    std::optional<base::Instant> hold_until;
    std::optional<std::uint64_t> window;
    ShieldState state = ShieldState::unknown;
    bool last_want = false;
    bool handle_warned = false;

    // The hand-over to the main thread, without the lock.
    std::atomic<bool> want_word{false};
    std::atomic<bool> look_pending{false};
    std::atomic<bool> handover_failed{false};
    std::atomic<bool> off_thread_warned{false};

    const base::Clock* clock = &base::system_clock();
    // The Windows build, read once (none: read from the system's version).
    BuildReader read_windows_build;
    std::once_flag build_once;
    std::optional<std::uint32_t> windows_build;
};

// On the main thread: applies the shield to the window labelled "main".
void set_pairing_shield(CaptureGuard& guard, platform::shell::AppHandle* app, bool want, std::string_view why);
// From any thread: `want` becomes the wanted word, and one look is handed
// to the main thread unless one waits already.
void post_shield_look(CaptureGuard& guard, platform::shell::AppHandle* app, bool want, std::string_view why,
                      const PostLook& post);
// The look's body, on the main thread: the guard found in the managed state.
void run_shield_look(platform::shell::AppHandle* app, std::string_view why);
// The shield asked from wherever the caller is: applied at once on the main
// thread, else handed over as a look (with a warning once a run).
void look_pairing_shield(CaptureGuard& guard, platform::shell::AppHandle* app, bool want, std::string_view why,
                         const PostLook& post);
// The Windows build, read once per guard; none when it is not known.
[[nodiscard]] std::optional<std::uint32_t> shield_windows_build(CaptureGuard& guard);

// The shell's own poster.
[[nodiscard]] PostLook shell_post(platform::shell::AppHandle* app);

}  // namespace halvern::app::capture_guard
