#include "app/src/updater/task/blocking.hpp"

#include <fmt/format.h>

#include "app/src/updater/log_target.hpp"
#include "base/log/log.hpp"

namespace halvern::app::updater::task::detail {

void log_still_waiting(const std::string& what, base::Duration waited) {
    HLOG_WARN(kTaskTarget, "updates: still waiting for blocking work (the disk stalled?)", {"what", what},
              {"waited_ms", whole_ms(waited)});
}

void log_done(const std::string& what, base::Duration took) {
    HLOG_TRACE(kTaskTarget, "updates: blocking work done", {"what", what}, {"took_ms", whole_ms(took)});
}

void log_panicked(const std::string& what) { HLOG_ERROR(kTaskTarget, "updates: blocking work panicked", {"what", what}); }

void log_ended_without_result(const std::string& what, std::string_view why) {
    HLOG_WARN(kTaskTarget,
              fmt::format("updates: blocking work ended without a result ({}); the runtime is shutting down", why),
              {"what", what});
}

base::rt::Awaitable<void> park_for_good() {
    auto [tx, rx] = base::rt::oneshot<int>();
    (void)co_await rx.recv(base::rt::Deadline::never());
    // Reached only if the sender went, which it cannot while this frame holds it.
    (void)tx;
    for (;;) {
        auto [t2, r2] = base::rt::oneshot<int>();
        (void)co_await r2.recv(base::rt::Deadline::never());
        (void)t2;
    }
}

}  // namespace halvern::app::updater::task::detail

namespace halvern::app::updater::task {

UpdateState read_update_state_or_empty(const std::filesystem::path& dir) {
    auto state = read_update_state(dir);
    if (state) return std::move(*state);
    HLOG_WARN(kTaskTarget, fmt::format("updates: {}; taken as empty", state.error()));
    return {};
}

}  // namespace halvern::app::updater::task
