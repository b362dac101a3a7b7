#pragma once
// Blocking jobs: work that calls into a driver that can hang (closing or
// ending a session's input, stopping a capture, releasing held input) runs on
// a thread of its own that nobody waits for. A stuck watch on the caller's
// runtime says when the job is late and abandons its thread to it at the
// error bound; a job that ends after all gives the abandonment back.
//
//   auto handle = run_blocking_job(offload, session, "capture-stop", "-", [capturer] { capturer->stop(); });
//   // go on at once; keep `handle` to see when it is done, or drop it

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/runtime/async_fwd.hpp"
#include "base/time.hpp"
#include "core/orchestrator/offload/book.hpp"

namespace halvern::core::offload {

inline constexpr base::Duration kJobWarnAfter = std::chrono::seconds(5);
inline constexpr base::Duration kJobStuckAfter = std::chrono::seconds(30);

// What a caller keeps of a job: its label and a view of its done signal.
struct TeardownHandle {
    std::shared_ptr<const JobInfo> info;
    DoneReceiver done;

    [[nodiscard]] bool finished() const { return is_done(done); }
};

[[nodiscard]] TeardownHandle run_blocking_job(const Offload& offload, std::string session, std::string_view what,
                                              std::string_view why, std::function<void()> body);

// Watches a step or job on the calling thread's runtime and returns at once;
// without a runtime there is no watch (the job's own line tells its end).
void spawn_stuck_watch(const Offload& offload, std::shared_ptr<const JobInfo> info, DoneReceiver done,
                       SharedState state, base::Instant started, base::Duration warn_after,
                       base::Duration stuck_after);

// The watch itself.
[[nodiscard]] base::rt::Awaitable<void> watch_stuck_job(std::shared_ptr<OffloadBook> book,
                                                        base::rt::Timers& timers,
                                                        std::shared_ptr<const JobInfo> info, DoneReceiver done,
                                                        SharedState state, base::Instant started,
                                                        base::Duration warn_after, base::Duration stuck_after);

}  // namespace halvern::core::offload
