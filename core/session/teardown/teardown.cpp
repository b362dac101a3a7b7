#include "core/session/teardown/teardown.hpp"

#include <utility>

#include "base/log/log.hpp"

namespace halvern::core::offload {

void stop_session_capture_job(std::string_view session, CapturerCell& cell, base::rt::Timers& clock) {
    auto began = clock.now();
    std::string_view outcome = "left to the encode thread: the capture is mid-restart; it stops it on exit";
    if (auto held = cell.try_lock()) {
        if (held->poisoned()) {
            HLOG_DEBUG(kAgentTarget,
                       "session " + std::string(session) + ": capturer lock poisoned by a panic; stopping it anyway");
            outcome = "stopped (lock poisoned)";
        } else {
            outcome = "stopped";
        }
        if (**held) (**held)->stop();
    }
    HLOG_DEBUG(kAgentTarget, "capture stop: " + std::string(outcome), {"session", session},
               {"took_ms", whole_ms(clock.now() - began)});
}

void offload_capture_stop(const Offload& offload, const TeardownRegistry& registry, std::string session,
                          SharedCapturerCell capturer) {
    auto* clock = &offload.clock();
    std::string id = session;
    auto handle = run_blocking_job(offload, std::move(session), "capture-stop", "-",
                                   [id = std::move(id), capturer = std::move(capturer), clock] {
                                       stop_session_capture_job(id, *capturer, *clock);
                                   });
    if (registry) registry(std::move(handle));
}

bool close_session_input(input_session::InputSession& input) {
    bool closed_here = input_session::refuse_input_session(input);
    if (closed_here) input_session::call_injector_blocking(input);
    return closed_here;
}

void offload_input_end(const Offload& offload, const OrphanedSession& live) {
    if (live.ending) live.ending->exchange(true, std::memory_order_acq_rel);
    if (live.input) input_session::mark_input_refused(*live.input, "the orchestrator ended");
    if (live.close_peer) live.close_peer();
    if (live.input) {
        (void)run_blocking_job(offload, live.session, "input-end", "-",
                               [session = live.session, input = live.input, end_input = live.end_input] {
            bool closed_here = end_input ? end_input() : close_session_input(*input);
            HLOG_DEBUG(kAgentTarget, "orphaned session's input ended (gate closed and released)",
                       {"session", session}, {"closed_here", closed_here});
        });
    }
    if (live.capturer) {
        auto* clock = &offload.clock();
        (void)run_blocking_job(offload, live.session, "capture-stop", "-",
                               [session = live.session, capturer = live.capturer, clock] {
                                   stop_session_capture_job(session, *capturer, *clock);
                               });
    }
    HLOG_INFO(kAgentTarget,
              "session ended without the orchestrator: peer told to close, input refused, release and capture stop "
              "handed to threads of their own",
              {"session", live.session}, {"telegram_user_id", live.telegram_user_id});
}

void release_all_input_detached(const Offload& offload, const TeardownRegistry& registry,
                                input_session::InputBackendHandle injector, std::string_view why) {
    auto handle = run_blocking_job(offload, "-", "release-all", why,
                                   [injector = std::move(injector)] { injector->release_all(); });
    HLOG_DEBUG(kAgentTarget,
               "release of all held input handed to a thread of its own; the orchestrator does not wait for it",
               {"why", why}, {"release_all_running", offload.book->running_jobs.of("release-all")});
    if (registry) registry(std::move(handle));
}

}  // namespace halvern::core::offload
