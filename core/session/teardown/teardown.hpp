#pragma once
// The blocking jobs of a session's end: stopping its capture, ending its
// input when the orchestrator itself has ended, closing the input of a start
// abandoned before registration, and releasing every held key and button.
// Each runs on a thread of its own that the caller never waits for.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "capture/capturer/capturer.hpp"
#include "core/orchestrator/offload/job.hpp"
#include "core/session/encode_loop/capturer_cell.hpp"
#include "core/session/input_session/input_session.hpp"

namespace halvern::core::offload {

inline constexpr std::string_view kAgentTarget = "halvern_core::agent";

using pipeline::CapturerCell;
using pipeline::SharedCapturerCell;

// Registers a job's handle in the orchestrator's list of running teardowns,
// dropping the finished ones first.
using TeardownRegistry = std::function<void(TeardownHandle)>;

// The capture-stop job's body: tries the lock once; a held lock leaves the
// stop to the encode thread.
void stop_session_capture_job(std::string_view session, CapturerCell& cell, base::rt::Timers& clock);

// Hands the capture stop to a thread of its own and registers its handle.
void offload_capture_stop(const Offload& offload, const TeardownRegistry& registry, std::string session,
                          SharedCapturerCell capturer);

// Closes a session's gate and ends its use of the injector when this call
// closed it; whether it did.
bool close_session_input(input_session::InputSession& input);

// What the end of a live session without the orchestrator reads of it.
struct OrphanedSession {
    std::string session;
    std::int64_t telegram_user_id = 0;
    std::shared_ptr<std::atomic<bool>> ending;
    input_session::SharedInputSession input;
    SharedCapturerCell capturer;
    std::function<void()> close_peer;  // tells the peer task to close
    // The input-end job's body when the session has more to do at its
    // input's end than the gate's close (its input reach report): whether
    // this call closed the gate. None: `close_session_input`.
    std::function<bool()> end_input;
};

// The end of a session still live when the orchestrator's state goes:
// ending set, input refused, peer told to close, "input-end" and
// "capture-stop" on threads of their own; nothing goes to the backend.
void offload_input_end(const Offload& offload, const OrphanedSession& live);

// Hands one release of every held key and button, for all sessions, to a
// thread of its own and registers it; never waits for it.
void release_all_input_detached(const Offload& offload, const TeardownRegistry& registry,
                                input_session::InputBackendHandle injector, std::string_view why);

}  // namespace halvern::core::offload
