#include "app/src/ground/capture_guard/capture_guard.hpp"

#include <fmt/format.h>

#include "app/src/ground/os_version/os_version.hpp"
#include "base/log/log.hpp"
#include "base/thread.hpp"
#include "platform/shell/shell.hpp"

namespace halvern::app::capture_guard {

namespace shell = platform::shell;

namespace {

constexpr std::string_view kTarget = "halvern_app_lib::capture_guard";

std::mutex main_mutex;
std::optional<std::thread::id> main_id;

std::string thread_label() {
    std::string name = base::current_thread_name();
    if (!name.empty()) return name;
    return on_main_thread() ? "main" : "unnamed";
}

// The window's affinity for the log.
std::string read_display_affinity(const shell::Window& window) {
    auto affinity = window.display_affinity();
    if (!affinity) return fmt::format("unread ({})", affinity.error().display());
    return fmt::format("0x{:x}", *affinity);
}

std::string_view applied_text(ShieldState state) {
    switch (state) {
        case ShieldState::off:
            return "the main window is in the video again";
        case ShieldState::excluded:
            return "the main window is left out of screen capture while the pairing panel is open (a viewer sees "
                   "what is behind it)";
        default:
            return "the main window is black in screen capture while the pairing panel is open (this Windows "
                   "cannot leave it out)";
    }
}

// With the guard's lock held: the new state is recorded and logged.
void applied(CaptureGuard& guard, const shell::Window& window, std::uint64_t handle, ShieldState from,
             ShieldState to, std::string_view why) {
    auto build = shield_windows_build(guard);
    HLOG_DEBUG(kTarget, fmt::format("pairing shield: {}", applied_text(to)), {"why", why},
               {"from", shield_state_name(from)}, {"to", shield_state_name(to)},
               {"windows_build", build ? fmt::format("{}", *build) : std::string("none")},
               {"read_back", read_display_affinity(window)});
    guard.window = handle;
    guard.state = to;
}

void failed(CaptureGuard& guard, std::uint64_t handle, bool want, const std::string& error, std::string_view why) {
    HLOG_WARN(kTarget,
              fmt::format("pairing shield not {}: {}; {}", want ? "put on" : "taken off", error,
                          want ? "the pairing code is in the video of whoever is connected"
                               : "the main window stays out of the video"),
              {"why", why}, {"want", want});
    guard.window = handle;
    guard.state = want ? ShieldState::failed_on : ShieldState::failed_off;
}

}  // namespace

std::string_view shield_state_name(ShieldState state) {
    switch (state) {
        case ShieldState::off: return "off";
        case ShieldState::excluded: return "excluded";
        case ShieldState::blacked: return "blacked";
        case ShieldState::failed_on: return "failed_on";
        case ShieldState::failed_off: return "failed_off";
        case ShieldState::unknown: break;
    }
    return "-";
}

void record_main_thread() {
    std::lock_guard lock(main_mutex);
    main_id = std::this_thread::get_id();
}

bool on_main_thread() {
    {
        std::lock_guard lock(main_mutex);
        if (main_id) return *main_id == std::this_thread::get_id();
    }
    return base::current_thread_name() == "main";
}

std::optional<std::uint32_t> shield_windows_build(CaptureGuard& guard) {
    std::call_once(guard.build_once, [&guard] {
        auto build = guard.read_windows_build
                         ? guard.read_windows_build()
                         : start_failure::windows_build_number(platform::linux_version_system());
        if (build) {
            guard.windows_build = *build;
        } else {
            HLOG_DEBUG(kTarget, fmt::format("pairing shield: the Windows build unknown ({})", build.error()));
        }
    });
    return guard.windows_build;
}

void set_pairing_shield(CaptureGuard& guard, shell::AppHandle* app, bool want, std::string_view why) {
    // 1., 2. the main window and its handle
    shell::Window* window = app ? app->get_window("main") : nullptr;
    if (!window) {
        HLOG_TRACE(kTarget, "pairing shield: no main window", {"why", why}, {"want", want});
        return;
    }
    auto handle = window->native_handle();

    // 3. held to the end, across the window calls and the logging
    std::lock_guard lock(guard.mutex);
    // 4. the hold of a pairing request
    if (guard.hold_until && guard.clock->now() < *guard.hold_until) {
        want = true;
    } else {
        guard.hold_until.reset();
    }
    // 5. the handle warning re-arms at each change from off to on
    if (want && !guard.last_want) guard.handle_warned = false;
    guard.last_want = want;
    // No window handle: nothing to shield.
    if (!handle) {
        if (want && !guard.handle_warned) {
            guard.handle_warned = true;
            HLOG_WARN(kTarget,
                      fmt::format("pairing shield not put on: the main window's handle cannot be read ({}); the "
                                  "pairing code may be in the video of whoever is connected (said once while the "
                                  "panel is open)",
                                  handle.error().display()),
                      {"why", why});
        } else {
            HLOG_DEBUG(kTarget,
                       fmt::format("pairing shield: the main window's handle unknown: {}", handle.error().display()),
                       {"why", why}, {"want", want});
        }
        return;
    }
    // 7. another window starts again from unknown
    ShieldState current = guard.window == *handle ? guard.state : ShieldState::unknown;
    if (want) {
        // 8. a failed put-on is not retried while on stays wanted
        if (current == ShieldState::excluded || current == ShieldState::blacked || current == ShieldState::failed_on) {
            return;
        }
        // 10. put on
        auto put = window->set_display_affinity(shell::kAffinityExcludeFromCapture);
        if (put) {
            auto build = shield_windows_build(guard);
            bool black = *put == shell::CaptureLook::black || (build && *build < kExcludeFromCaptureBuild);
            applied(guard, *window, *handle, current, black ? ShieldState::blacked : ShieldState::excluded, why);
            return;
        }
        std::string first = put.error().display();
        HLOG_DEBUG(kTarget, fmt::format("pairing shield: WDA_EXCLUDEFROMCAPTURE refused ({}); trying WDA_MONITOR", first));
        auto monitor = window->set_display_affinity(shell::kAffinityMonitor);
        if (monitor) {
            applied(guard, *window, *handle, current, ShieldState::blacked, why);
            return;
        }
        failed(guard, *handle, true,
               fmt::format("WDA_EXCLUDEFROMCAPTURE: {}; WDA_MONITOR: {}", first, monitor.error().display()), why);
        return;
    }
    // 9. want off
    switch (current) {
        case ShieldState::excluded:
        case ShieldState::blacked: {
            auto none = window->set_display_affinity(shell::kAffinityNone);
            if (none) {
                applied(guard, *window, *handle, current, ShieldState::off, why);
            } else {
                failed(guard, *handle, false, fmt::format("WDA_NONE: {}", none.error().display()), why);
            }
            return;
        }
        case ShieldState::unknown:
        case ShieldState::failed_on:
            // A window never shielded needs nothing.
            guard.window = *handle;
            guard.state = ShieldState::off;
            return;
        case ShieldState::off:
        case ShieldState::failed_off:
            return;
    }
}

void post_shield_look(CaptureGuard& guard, shell::AppHandle* app, bool want, std::string_view why,
                      const PostLook& post) {
    guard.want_word.store(want);
    if (guard.look_pending.exchange(true)) {
        HLOG_TRACE(kTarget, "pairing shield: a look waits on the main thread already; it takes this word",
                   {"why", why}, {"want", want});
        return;
    }
    std::string captured(why);
    auto posted = post ? post([app, captured] { run_shield_look(app, captured); })
                       : base::Result<void>(base::fail("no main thread to post to"));
    if (!posted) {
        guard.look_pending.store(false);
        if (!guard.handover_failed.exchange(true)) {
            HLOG_WARN(kTarget,
                      fmt::format("pairing shield: its look not handed to the main thread ({}); the main window's "
                                  "capture affinity is not kept in step meanwhile (said once, until one is handed "
                                  "over again)",
                                  posted.error().display()),
                      {"why", why}, {"want", want});
        }
        return;
    }
    if (guard.handover_failed.exchange(false)) {
        HLOG_DEBUG(kTarget, "pairing shield: the main thread takes its looks again", {"why", why}, {"want", want});
    }
}

void run_shield_look(shell::AppHandle* app, std::string_view why) {
    auto guard = app ? app->state<CaptureGuard>() : nullptr;
    if (!guard) {
        HLOG_DEBUG(kTarget, "pairing shield: no guard for the main thread's look");
        return;
    }
    guard->look_pending.store(false);
    bool want = guard->want_word.load();
    if (!on_main_thread()) HLOG_TRACE(kTarget, "pairing shield: the main thread's look runs elsewhere");
    set_pairing_shield(*guard, app, want, why);
}

void look_pairing_shield(CaptureGuard& guard, shell::AppHandle* app, bool want, std::string_view why,
                         const PostLook& post) {
    if (on_main_thread()) {
        set_pairing_shield(guard, app, want, why);
        return;
    }
    if (!guard.off_thread_warned.exchange(true)) {
        HLOG_WARN(kTarget,
                  "pairing shield: a look asked for off the main thread; handed to the main thread instead (a window "
                  "call from here waits for the main thread, and the lock held across that wait can hang the app; said "
                  "once a run)",
                  {"why", why}, {"want", want}, {"thread", thread_label()});
    }
    post_shield_look(guard, app, want, why, post);
}

PostLook shell_post(shell::AppHandle* app) {
    return [app](std::function<void()> work) -> base::Result<void> {
        if (!app) return base::fail("no application handle");
        return app->run_on_main_thread(std::move(work));
    };
}

}  // namespace halvern::app::capture_guard
