#include "platform/linux/x11_display.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <mutex>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "platform/display_loss.hpp"

namespace halvern::platform::x11 {
namespace {

struct TrapState {
    int depth = 0;
    bool failed = false;
    XErrorEvent first{};
};
thread_local TrapState g_trap;

std::mutex g_lost_mutex;
std::set<::Display*>* g_lost = new std::set<::Display*>;  // never destroyed
// A lost connection can be neither closed (the close waits on the display's
// lock, which the failed request left held) nor freed by hand (Xlib owns what
// it points to), so it is kept for the rest of the process: a few tens of KB
// a lost X server, which in a session is one.
std::vector<::Display*>* g_kept_lost = new std::vector<::Display*>;  // never destroyed
// The connections open now, with their sockets, for a look that makes no
// call (under g_lost_mutex).
std::vector<std::pair<::Display*, int>>* g_open = new std::vector<std::pair<::Display*, int>>;  // never destroyed

std::string loss_reason(::Display* dpy) {
    const char* name = DisplayString(dpy);
    return fmt::format("the X server {} closed the connection", name && *name ? name : "$DISPLAY");
}

// Whether the server has hung up its end of `fd`: a server that ended has,
// and the socket says so with no byte read, so Xlib's own reading is left
// alone.
bool hung_up(int fd) {
    pollfd one{fd, POLLRDHUP, 0};
    return ::poll(&one, 1, 0) > 0 && (one.revents & (POLLRDHUP | POLLHUP)) != 0;
}

int on_error(::Display*, XErrorEvent* e) {
    if (!g_trap.failed) {
        g_trap.failed = true;
        g_trap.first = *e;
    }
    return 0;
}

int on_io_error(::Display*) { return 0; }

void on_io_exit(::Display* dpy, void*) {
    {
        std::lock_guard lock(g_lost_mutex);
        g_lost->insert(dpy);
    }
    note_display_lost(loss_reason(dpy));
}

// The toolkit's connection and what ends the process once it is lost (set
// once, before the loop runs; never destroyed: the loss may come at exit).
std::function<void()>* g_toolkit_end = new std::function<void()>;

void on_toolkit_io_exit(::Display* dpy, void* data) {
    on_io_exit(dpy, data);
    if (*g_toolkit_end) (*g_toolkit_end)();
    // Never back into the toolkit, whatever the callback did.
    std::fflush(nullptr);
    ::_exit(1);
}

}  // namespace

void install_error_handlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        XInitThreads();
        XSetErrorHandler(on_error);
        XSetIOErrorHandler(on_io_error);
    });
}

bool connection_lost(::Display* dpy) {
    int socket = -1;
    {
        std::lock_guard lock(g_lost_mutex);
        if (g_lost->contains(dpy)) return true;
        auto open = std::find_if(g_open->begin(), g_open->end(), [dpy](const auto& o) { return o.first == dpy; });
        if (open == g_open->end()) return false;
        socket = open->second;
    }
    // A server that ended is lost before any call has run into it: the
    // call that does may need to flush first, and Xlib then fails it by a
    // null request inside the call itself, past any look of ours. Looked at
    // outside the lock, which every X thread takes at each of its calls.
    if (!hung_up(socket)) return false;
    {
        std::lock_guard lock(g_lost_mutex);
        if (!g_lost->insert(dpy).second) return true;  // noted by another thread meanwhile
    }
    note_display_lost(loss_reason(dpy));
    return true;
}

base::Result<Display> Display::open(const std::string& name) {
    install_error_handlers();
    ::Display* dpy = XOpenDisplay(name.empty() ? nullptr : name.c_str());
    if (!dpy) {
        return base::fail(fmt::format("XOpenDisplay({}): cannot connect to the X server",
                                      name.empty() ? "$DISPLAY" : name));
    }
    XSetIOErrorExitHandler(dpy, on_io_exit, nullptr);
    {
        std::lock_guard lock(g_lost_mutex);
        g_open->emplace_back(dpy, ConnectionNumber(dpy));
    }
    return Display(dpy);
}

void watch_toolkit_connection(::Display* dpy, std::function<void()> end_now) {
    *g_toolkit_end = std::move(end_now);
    // Only the handler of lost connections: the toolkit's handler of
    // protocol errors is what its own error traps stand on.
    XSetIOErrorHandler(on_io_error);
    XSetIOErrorExitHandler(dpy, on_toolkit_io_exit, nullptr);
    std::lock_guard lock(g_lost_mutex);
    g_open->emplace_back(dpy, ConnectionNumber(dpy));
}

void look_at_open_connections() {
    std::optional<std::string> lost;
    {
        std::lock_guard lock(g_lost_mutex);
        for (const auto& [dpy, fd] : *g_open) {
            if (g_lost->contains(dpy)) continue;
            if (hung_up(fd)) {
                lost = loss_reason(dpy);
                break;
            }
        }
    }
    if (lost) note_display_lost(*lost);
}

Display::~Display() {
    if (!dpy_) return;
    const bool lost = connection_lost(dpy_);
    if (!lost) XCloseDisplay(dpy_);
    // Unmarked either way: a close may itself find the server gone (its exit
    // handler then marks the display lost) and frees it all the same, and the
    // next display Xlib puts at that address must not count as lost.
    std::lock_guard lock(g_lost_mutex);
    std::erase_if(*g_open, [this](const auto& open) { return open.first == dpy_; });
    g_lost->erase(dpy_);
    if (lost) g_kept_lost->push_back(dpy_);
}

int trapped_error_code() { return g_trap.first.error_code; }

bool Display::lost() const { return connection_lost(dpy_); }

ErrorTrap::ErrorTrap(::Display* dpy) : dpy_(dpy) {
    if (g_trap.depth++ == 0) g_trap.failed = false;
}

ErrorTrap::~ErrorTrap() { --g_trap.depth; }

base::Result<void> ErrorTrap::check(const char* what) {
    if (connection_lost(dpy_)) return base::fail(fmt::format("{}: the X server connection is lost", what));
    XSync(dpy_, False);
    return check_answered(what);
}

base::Result<void> ErrorTrap::check_answered(const char* what) {
    if (connection_lost(dpy_)) return base::fail(fmt::format("{}: the X server connection is lost", what));
    if (!g_trap.failed) return {};
    g_trap.failed = false;
    char text[256] = {};
    XGetErrorText(dpy_, g_trap.first.error_code, text, sizeof text);
    return base::fail(fmt::format("{}: X error {} ({}), request {}.{}", what, static_cast<int>(g_trap.first.error_code),
                                  text, static_cast<int>(g_trap.first.request_code),
                                  static_cast<int>(g_trap.first.minor_code)));
}

ConnectionWait wait_for_input(::Display* dpy, int wake_fd, std::chrono::steady_clock::time_point until) {
    XFlush(dpy);
    if (XEventsQueued(dpy, QueuedAlready) > 0) return ConnectionWait::input;
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - std::chrono::steady_clock::now()).count();
    if (left < 0) left = 0;
    // To the nanosecond: a refresh is not a whole number of milliseconds.
    timespec timeout{static_cast<time_t>(left / 1'000'000'000), static_cast<long>(left % 1'000'000'000)};
    pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {wake_fd, POLLIN, 0}};
    const int n = ::ppoll(fds, wake_fd >= 0 ? 2 : 1, &timeout, nullptr);
    if (n > 0 && wake_fd >= 0 && (fds[1].revents & POLLIN)) return ConnectionWait::woken;
    if (n > 0) return ConnectionWait::input;
    return ConnectionWait::timed_out;
}

}  // namespace halvern::platform::x11
