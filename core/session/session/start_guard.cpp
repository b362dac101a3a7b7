/*
 * Undoes a start that stops while its guard is armed: it raises the ending flag, refuses the
 * input, and closes it only if this guard was the one to refuse it.
 */
#include "core/session/session/start_guard.hpp"

#include <exception>

#include "base/log/log.hpp"
#include "core/orchestrator/offload/job.hpp"
#include "core/session/session/start.hpp"
#include "core/session/teardown/teardown.hpp"

namespace halvern::core::session {

SessionStartGuard::~SessionStartGuard() {
    if (!armed_) return;
    ending_->store(true, std::memory_order_release);
    // The exchange returns the old value: true means another path refused the input earlier, and
    // closing it here as well would close it twice.
    if (input_->refused.exchange(true, std::memory_order_acq_rel)) {
        HLOG_DEBUG(kTarget,
                   "session start ended before its registration; its input was refused already and is closed by "
                   "that path",
                   {"session", session_});
        return;
    }
    HLOG_DEBUG(input_session::kTarget, "input session refused: no event of it is injected from now on",
               {"why", "its session's start stopped before the session was registered"});
    HLOG_WARN(kTarget,
              "session start stopped between its input's opening and its registration (a panic, or the orchestrator "
              "gone): input refused, threads told to stop, the input closed on a thread of its own",
              {"session", session_}, {"panicking", std::uncaught_exceptions() > 0});
    // The job gets its own shared reference, because the guard's members are gone once this
    // destructor returns while the close may still be running.
    auto input = input_;
    (void)offload::run_blocking_job(offload_, session_, "input-close", "-",
                                    [input] { (void)offload::close_session_input(*input); });
}

}  // namespace halvern::core::session
