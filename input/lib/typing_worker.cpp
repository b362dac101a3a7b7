#include "input/lib/typing_worker.hpp"

#include <limits>
#include <system_error>

#include "base/log/log.hpp"
#include "base/thread.hpp"
#include "input/fakerinput/button_watch.hpp"
#include "input/fakerinput/log_target.hpp"
#include "input/fakerinput/typing.hpp"

namespace halvern::input {
namespace {

using fakerinput::kTarget;

DeviceRoute route_of(FakerInputConnection& c, const TypingWorkerParts& p) {
    return DeviceRoute{c.state, *p.system, *p.sync, *p.cursor, p.repeat, p.press_windows, &p.sleep};
}

}  // namespace

void run_typing_worker(FakerInputConnection& c, const TypingWorkerParts& p) {
    try {
        std::unique_lock lock(c.backend);
        DeviceRoute route = route_of(c, p);
        while (auto next = type_queued_text(route, *p.system->held(), p.clock->now())) {
            const base::Instant now = p.clock->now();
            if (*next <= now) continue;
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - now);
            const std::uint64_t seen = c.change_counter;
            auto woken = [&] { return c.change_counter != seen; };
            if (wait.count() > std::numeric_limits<std::uint32_t>::max()) {
                c.changed.wait(lock, woken);
            } else {
                c.changed.wait_for(lock, wait, woken);
            }
        }
        c.worker_running = false;
        HLOG_TRACE(kTarget, "typing worker exits: nothing queued");
    } catch (...) {
        // The pass's lock went with the unwinding; held input goes with the queue.
        std::lock_guard lock(c.backend);
        c.worker_running = false;
        c.worker_panicked = true;
        HLOG_ERROR(kTarget, "the typing worker panicked: what it had queued is dropped and held input released");
        release_device_input(c.state, p.clock->now());
    }
}

void wake_typing_worker(FakerInputConnection& c, const TypingWorkerParts& p, std::uint64_t queue_before,
                        std::uint64_t watch_before) {
    if (c.state.queue_changes == queue_before && c.state.watch.changes == watch_before) return;
    const bool work = !c.state.queue.empty() || next_button_watch_look(c.state.watch).has_value();
    if (work && !c.worker_running) {
        if (c.worker.joinable()) c.worker.join();
        if (c.worker_panicked) HLOG_WARN(kTarget, "the previous typing worker had panicked");
        c.worker_panicked = false;
        try {
            auto body = [&c, p] { run_typing_worker(c, p); };
            c.worker = p.spawn ? p.spawn("halvern-typing", body) : base::spawn_thread("halvern-typing", body);
            c.worker_running = true;
            HLOG_TRACE(kTarget, "typing worker started");
        } catch (const std::system_error& e) {
            HLOG_WARN(kTarget, "game text: the typing thread did not start", {"error", e.what()});
            if (!c.state.queue.empty()) {
                DeviceRoute route = route_of(c, p);
                flush_queued_input(route, p.clock->now(), "the typing thread did not start");
            }
            end_all_button_watches(c.state.watch, "the typing thread did not start");
        }
    }
    ++c.change_counter;
    c.changed.notify_all();
}

}  // namespace halvern::input
