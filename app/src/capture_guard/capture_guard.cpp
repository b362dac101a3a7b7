#include "app/src/capture_guard/capture_guard.hpp"

#include <fmt/format.h>

#include <atomic>

#include "base/log/log.hpp"
#include "base/thread.hpp"
#include "platform/shell/shell.hpp"

namespace halvern::app::capture_guard {

namespace {

constexpr std::string_view kTarget = "halvern_app_lib::capture_guard";

std::mutex main_mutex;
std::optional<std::thread::id> main_id;

std::string thread_label() {
    std::string name = base::current_thread_name();
    if (!name.empty()) return name;
    return on_main_thread() ? "main" : "unnamed";
}

}  // namespace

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

void set_pairing_shield(CaptureGuard& guard, platform::shell::AppHandle* app, bool want, std::string_view why) {
    bool on = want;
    bool held = false;
    {
        std::lock_guard lock(guard.mutex);
        if (guard.request_hold) {
            if (guard.clock->now() < *guard.request_hold) {
                held = !want;
                on = true;
            } else {
                guard.request_hold.reset();
            }
        }
    }
    if (held) HLOG_TRACE(kTarget, "pairing shield: kept on while its request holds", {"why", why});
    if (guard.apply) {
        if (auto r = guard.apply(app, on); !r) {
            HLOG_WARN(kTarget, fmt::format("pairing shield: the main window's capture affinity not set: {}",
                                           r.error().display()),
                      {"on", on}, {"why", why});
            return;
        }
    }
    bool changed = false;
    {
        std::lock_guard lock(guard.mutex);
        changed = guard.on != on;
        guard.on = on;
    }
    if (changed) HLOG_DEBUG(kTarget, on ? "pairing shield on" : "pairing shield off", {"why", why});
}

void hand_look_to_main_thread(CaptureGuard& guard, platform::shell::AppHandle* app, bool want, std::string_view why,
                              const PostLook& post) {
    {
        std::lock_guard lock(guard.mutex);
        guard.wish = want;
        guard.wish_why = std::string(why);
        if (guard.look_waiting) {
            HLOG_TRACE(kTarget, "pairing shield: a look waits on the main thread already; it takes this word");
            return;
        }
        guard.look_waiting = true;
    }
    CaptureGuard* g = &guard;
    auto posted = post ? post([g, app] {
        bool wish = false;
        std::string wish_why;
        {
            std::lock_guard lock(g->mutex);
            g->look_waiting = false;
            wish = g->wish;
            wish_why = g->wish_why;
        }
        set_pairing_shield(*g, app, wish, wish_why);
    })
                       : base::Result<void>(base::fail("no main thread to post to"));
    bool say_failed = false;
    bool say_back = false;
    {
        std::lock_guard lock(guard.mutex);
        if (!posted) {
            guard.look_waiting = false;
            say_failed = !guard.post_failed;
            guard.post_failed = true;
        } else if (guard.post_failed) {
            guard.post_failed = false;
            say_back = true;
        }
    }
    if (say_failed) {
        HLOG_WARN(kTarget, fmt::format("pairing shield: its look not handed to the main thread ({}); the main "
                                       "window's capture affinity is not kept in step meanwhile (said once, until one "
                                       "is handed over again)",
                                       posted.error().display()));
    }
    if (say_back) HLOG_DEBUG(kTarget, "pairing shield: the main thread takes its looks again");
}

void look_pairing_shield(CaptureGuard& guard, platform::shell::AppHandle* app, bool want, std::string_view why,
                         const PostLook& post) {
    if (on_main_thread()) {
        set_pairing_shield(guard, app, want, why);
        return;
    }
    bool warn = false;
    {
        std::lock_guard lock(guard.mutex);
        warn = !guard.warned_off_main;
        guard.warned_off_main = true;
    }
    if (warn) {
        HLOG_WARN(kTarget,
                  "pairing shield: a look asked for off the main thread; handed to the main thread instead (a window "
                  "call from here waits for the main thread, and the lock held across that wait can hang the app; said "
                  "once a run)",
                  {"why", why}, {"want", want}, {"thread", thread_label()});
    }
    hand_look_to_main_thread(guard, app, want, why, post);
}

PostLook shell_post(platform::shell::AppHandle* app) {
    return [app](std::function<void()> work) -> base::Result<void> {
        if (!app) return base::fail("no application handle");
        return app->run_on_main_thread(std::move(work));
    };
}

}  // namespace halvern::app::capture_guard
