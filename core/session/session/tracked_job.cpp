/*
 * Pairs an offloaded job with a shared flag, which the returned entry and the job both hold, so
 * either may outlive the other.
 */
#include "core/session/session/tracked_job.hpp"

#include <memory>

namespace halvern::core::session {

agent::TeardownEntry run_tracked_job(const offload::Offload& offload, std::string session, std::string_view what,
                                     std::string_view why, std::function<void()> body) {
    // The entry copies `session` before the call below moves it away.
    agent::TeardownEntry entry{agent::JobInfo{session, std::string(what), std::string(why)},
                               std::make_shared<std::atomic<bool>>(false)};
    struct Mark {
        std::shared_ptr<std::atomic<bool>> done;
        // The release store lets a reader that loads the flag with acquire also see what the body
        // wrote.
        ~Mark() { done->store(true, std::memory_order_release); }
    };
    (void)offload::run_blocking_job(offload, std::move(session), what, why,
                                    [body = std::move(body), done = entry.done] {
                                        // Built before the body runs, so unwinding sets the flag
                                        // too.
                                        Mark mark{done};
                                        body();
                                    });
    return entry;
}

}  // namespace halvern::core::session
