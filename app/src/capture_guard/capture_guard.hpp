#pragma once
// The pairing shield's state (managed state `capture`) and the main-thread
// rule of window calls: a look at the shield from the main thread is applied
// at once; one from elsewhere is handed to the main thread, never waited for.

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

// Applies a look to the main window: on (excluded from capture) or off.
using ApplyShield = std::function<base::Result<void>(platform::shell::AppHandle* app, bool on)>;
using PostLook = std::function<base::Result<void>(std::function<void()>)>;

struct CaptureGuard {
    std::mutex mutex;
    // Until then the shield stays on whatever a look asks.
    std::optional<base::Instant> request_hold;
    bool warned_off_main = false;  // once a run
    // The shield as last applied.
    bool on = false;
    // The newest wish handed to the main thread, and whether a look waits there.
    bool wish = false;
    std::string wish_why;
    bool look_waiting = false;
    bool post_failed = false;  // said once, until a hand-over succeeds again

    const base::Clock* clock = &base::system_clock();
    ApplyShield apply;  // none: only the state is kept
};

// On the main thread: the look applied, the request hold honoured.
void set_pairing_shield(CaptureGuard& guard, platform::shell::AppHandle* app, bool want, std::string_view why);
// From any thread: `want` recorded as the newest wish, one look posted.
void hand_look_to_main_thread(CaptureGuard& guard, platform::shell::AppHandle* app, bool want, std::string_view why,
                              const PostLook& post);
// The look asked from wherever the caller is.
void look_pairing_shield(CaptureGuard& guard, platform::shell::AppHandle* app, bool want, std::string_view why,
                         const PostLook& post);

// The shell's own poster.
[[nodiscard]] PostLook shell_post(platform::shell::AppHandle* app);

}  // namespace halvern::app::capture_guard
