#pragma once
// Shared X11 plumbing of the capture sources: a display connection whose
// errors become values. Protocol errors are kept per thread by an installed
// handler; a lost server marks the connection dead instead of exiting.

#include <X11/Xlib.h>

#include <chrono>
#include <functional>
#include <string>

#include "base/error.hpp"

namespace halvern::platform::x11 {

// Installs the process-wide handlers (once).
void install_error_handlers();

class Display {
public:
    // Opens `name` ($DISPLAY when empty).
    static base::Result<Display> open(const std::string& name);
    Display(Display&& other) noexcept : dpy_(other.dpy_) { other.dpy_ = nullptr; }
    Display& operator=(Display&&) = delete;
    ~Display();

    [[nodiscard]] ::Display* get() const { return dpy_; }
    [[nodiscard]] bool lost() const;

private:
    explicit Display(::Display* dpy) : dpy_(dpy) {}
    ::Display* dpy_;
};

// Collects the protocol errors of the calls made while it lives, on this
// thread: `check` syncs and gives the first as an error of `what`.
class ErrorTrap {
public:
    explicit ErrorTrap(::Display* dpy);
    ~ErrorTrap();
    ErrorTrap(const ErrorTrap&) = delete;
    ErrorTrap& operator=(const ErrorTrap&) = delete;
    [[nodiscard]] base::Result<void> check(const char* what);
    // The same right after a call that waited for the server's answer:
    // every error of the calls before it has come in with that answer, so
    // no further round trip is made.
    [[nodiscard]] base::Result<void> check_answered(const char* what);

private:
    ::Display* dpy_;
};

// The error code of the first protocol error the last failed check on
// this thread reported (BadAccess, BadValue …).
[[nodiscard]] int trapped_error_code();

// Whether `dpy` lost its server.
[[nodiscard]] bool connection_lost(::Display* dpy);

// Looks, without a call to the server, whether any open connection's
// server has hung up, and notes the display's loss if one has.
void look_at_open_connections();

// The connection of the window toolkit (GDK's, opened by it and never
// closed), whose loss is then noted as our own connections' is. A toolkit
// puts in its own process-wide handler for a lost connection, which ends
// the process with status 1 (GDK's does, on any connection's loss), and
// Xlib ends it likewise once a handler returns; either way the process
// would end before anyone could note the loss or end in order. From this
// call on the handler is ours again. Our connections are marked and noted
// and handed back to their callers, who look before each call; the
// toolkit's cannot be handed back (Xlib fails every later request on it by
// a null pointer the toolkit does not look for), so once its loss is noted
// `end_now` runs, on the thread that found it, and ends the process there.
void watch_toolkit_connection(::Display* dpy, std::function<void()> end_now);

enum class ConnectionWait {
    input,      // events to read, in Xlib's queue or on the socket
    woken,      // the wake descriptor is readable
    timed_out,  // `until` came first
};

// Flushes `dpy` and sleeps until it has events to read, `wake_fd` (when
// not -1) is readable, or `until`. Xlib reads what has come in whenever it
// waits for an answer and even when it flushes: such events are in its
// queue and no longer on the socket, so they count as input, where a poll
// of the socket alone would sleep on them to its timeout.
[[nodiscard]] ConnectionWait wait_for_input(::Display* dpy, int wake_fd, std::chrono::steady_clock::time_point until);

}  // namespace halvern::platform::x11
