#pragma once
// The goodbye hold: when the agent leaves the backend for a known reason it
// says goodbye on the live connection and makes no new signalling attempt
// until the hold is lifted (resume, a cancelled end of the session, the
// owner's retry) or its limit passes (30 s for sleep, 60 s otherwise). A
// connection that comes up during the hold is not served; the goodbye is
// said on it at once.
//
// Used from several threads: the system-events thread, the exit path, the
// updater, blocking threads of the runtime and the orchestrator task. The
// handle slot's mutex orders every operation on the hold and the handle
// together; the hold cell's own lock is taken inside it, never the other way.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/runtime/timers.hpp"
#include "base/runtime/watch.hpp"
#include "base/time.hpp"
#include "transport/signaling/pump/goodbye_ask.hpp"

namespace halvern::core::goodbye {

using transport::signaling::GoodbyeHandle;
using transport::signaling::GoodbyeReason;
using transport::signaling::PendingGoodbye;

struct GoodbyeHold {
    base::Instant since{};    // when the first goodbye of this hold was asked
    base::Instant ends_at{};  // when its limit passes
    GoodbyeReason reason = GoodbyeReason::Quit;  // the latest one asked
    // The hold of the agent's own failure (`close_for_failure`): no
    // goodbye is said, on the connection then or on one made during it.
    bool failure = false;
};

// 30 s for sleep, 60 s for the other reasons.
[[nodiscard]] base::Duration hold_limit(GoodbyeReason reason);

struct GoodbyeOutcome {
    enum class Kind : std::uint8_t { Confirmed, Flushed, TimedOut, Failed, NoConnection, AlreadySaid };
    Kind kind = Kind::NoConnection;
    std::optional<std::uint64_t> link;  // the connection asked; none when there was no handle
    base::Duration took{};              // from asking the pump to the outcome
    std::string error;                  // Failed
    GoodbyeReason was = GoodbyeReason::Quit;  // AlreadySaid: the hold's earlier reason
    base::Duration ago{};                     // AlreadySaid: since the hold began

    // "confirmed", "flushed", "timed_out", "failed", "no_connection", "already_said".
    [[nodiscard]] std::string_view name() const;
};

struct InstallResult {
    bool held = false;  // a hold is in force: do not serve; say the goodbye on it
    GoodbyeReason reason = GoodbyeReason::Quit;  // the hold's reason
    bool failure = false;                        // the hold's: close it without a goodbye
};

// One per agent, shared by the agent, the desktop side and the connection
// set-up.
class Goodbye {
public:
    explicit Goodbye(base::rt::Timers& timers = base::rt::system_timers());
    Goodbye(const Goodbye&) = delete;
    Goodbye& operator=(const Goodbye&) = delete;

    // The hold as it is now, and its cell for waiting on a change (the run
    // loop waits on it).
    [[nodiscard]] std::optional<GoodbyeHold> hold() const { return hold_.get(); }
    [[nodiscard]] base::rt::WatchReceiver<std::optional<GoodbyeHold>> watch_hold() const { return hold_.subscribe(); }
    [[nodiscard]] base::rt::Timers& timers() const { return timers_; }

private:
    friend GoodbyeOutcome leave(Goodbye&, GoodbyeReason, bool);
    friend void lift_goodbye(Goodbye&, std::string_view);
    friend InstallResult install_goodbye_handle(Goodbye&, std::uint64_t, GoodbyeHandle);
    friend void retire_goodbye_handle(Goodbye&, std::uint64_t);

    base::rt::Timers& timers_;
    base::rt::Watch<std::optional<GoodbyeHold>> hold_;
    std::mutex slot_mutex_;
    std::uint64_t slot_link_ = 0;  // the connection whose handle was last installed
    std::optional<GoodbyeHandle> slot_handle_;
};

// Puts the hold in force (or extends it: the newer reason, the later end)
// and has the current connection, if any, say goodbye; blocks for at most
// the 500 ms budget. Run it off the runtime's workers.
GoodbyeOutcome ask_goodbye(Goodbye& goodbye, GoodbyeReason reason);

// The same for the agent's own failure (the display it shares lost): the
// hold (as for a quit) and the current connection closed once what is
// queued is written (the sessions' failed ends), with no goodbye, whose
// reasons name only ends the agent chose: the backend has the failure from
// those ends and the close. A connection made during the hold is closed
// the same way.
GoodbyeOutcome close_for_failure(Goodbye& goodbye);

// Ends the hold; `why` is for the log ("the system resumed from sleep",
// "Windows cancelled the end of the session", "its limit passed", "the owner
// asked to retry").
void lift_goodbye(Goodbye& goodbye, std::string_view why);

// At a connection's hand-off, once its link id is assigned.
InstallResult install_goodbye_handle(Goodbye& goodbye, std::uint64_t link, GoodbyeHandle handle);

// When serving a connection ends, before the relay hears of it.
void retire_goodbye_handle(Goodbye& goodbye, std::uint64_t link);

// Waits (blocking the thread) for the pump's reports until the ask's
// deadline.
[[nodiscard]] GoodbyeOutcome await_pump_goodbye(PendingGoodbye pending, std::uint64_t link,
                                                base::rt::Timers& timers);

// Logs the outcome; `on` is "asked" or "a connection made during the hold".
void log_goodbye_outcome(GoodbyeReason reason, const GoodbyeOutcome& outcome, std::string_view on,
                         bool failure = false);

// The goodbye on a connection made during a hold, a job for the runtime's
// blocking pool: ask, wait, log; the handle goes when it ends. A failure's
// hold closes it without one.
GoodbyeOutcome say_goodbye_on_held_connection(GoodbyeHandle handle, std::uint64_t link, GoodbyeReason reason,
                                              base::rt::Timers& timers, bool failure = false);

}  // namespace halvern::core::goodbye
