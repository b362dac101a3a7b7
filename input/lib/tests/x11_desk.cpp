#include "input/lib/tests/x11_desk.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

namespace halvern::input::testing {
namespace {

::Display* D(void* p) { return static_cast<::Display*>(p); }

constexpr const char* kRc = R"(<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <focus><focusNew>yes</focusNew><followMouse>no</followMouse></focus>
  <placement><policy>Smart</policy></placement>
  <keyboard></keyboard>
  <mouse></mouse>
</openbox_config>
)";

bool wm_running(::Display* d) {
    const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    const bool found = XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, XA_WINDOW, &type, &format, &n,
                                          &after, &data) == Success &&
                       n == 1;
    if (data) XFree(data);
    return found;
}

Window make_window(::Display* d, int x, int y, unsigned w, unsigned h, pid_t pid, const char* name) {
    XSetWindowAttributes attrs{};
    attrs.background_pixel = WhitePixel(d, DefaultScreen(d));
    attrs.event_mask = KeyPressMask | ButtonPressMask | StructureNotifyMask;
    const Window win = XCreateWindow(d, DefaultRootWindow(d), x, y, w, h, 0, CopyFromParent, InputOutput,
                                     CopyFromParent, CWBackPixel | CWEventMask, &attrs);
    const Atom pid_atom = XInternAtom(d, "_NET_WM_PID", False);
    const long value = pid;
    XChangeProperty(d, win, pid_atom, XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&value), 1);
    XClassHint hint{const_cast<char*>(name), const_cast<char*>(name)};
    XSetClassHint(d, win, &hint);
    XStoreName(d, win, name);
    XSizeHints size{};
    size.flags = USPosition | USSize;
    size.x = x;
    size.y = y;
    size.width = static_cast<int>(w);
    size.height = static_cast<int>(h);
    XSetWMNormalHints(d, win, &size);
    XMapRaised(d, win);
    XSync(d, False);
    return win;
}

}  // namespace

std::unique_ptr<Openbox> Openbox::start(const std::string& display, const std::filesystem::path& dir) {
    if (access("/usr/bin/openbox", X_OK) != 0) return nullptr;
    const auto rc = dir / "rc.xml";
    std::ofstream(rc) << kRc;
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("DISPLAY", display.c_str(), 1);
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, 1);
            dup2(null, 2);
        }
        execl("/usr/bin/openbox", "openbox", "--config-file", rc.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    if (pid < 0) return nullptr;
    std::unique_ptr<Openbox> box(new Openbox(pid));
    ::Display* d = XOpenDisplay(display.c_str());
    if (!d) return nullptr;
    const auto deadline = std::chrono::steady_clock::now() + kDeskWait;
    bool up = wm_running(d);
    while (!up && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        up = wm_running(d);
    }
    XCloseDisplay(d);
    if (!up) return nullptr;
    return box;
}

Openbox::~Openbox() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
}

ManagedWindow::ManagedWindow(const std::string& display, int x, int y, unsigned w, unsigned h) {
    ::Display* d = XOpenDisplay(display.c_str());
    if (!d) return;
    dpy_ = d;
    window_ = make_window(d, x, y, w, h, getpid(), "game");
}

ManagedWindow::~ManagedWindow() {
    if (dpy_) XCloseDisplay(D(dpy_));
}

std::optional<std::pair<int, int>> ManagedWindow::origin() {
    ::Display* d = D(dpy_);
    int rx = 0, ry = 0;
    Window child = 0;
    if (!XTranslateCoordinates(d, window_, DefaultRootWindow(d), 0, 0, &rx, &ry, &child)) return std::nullopt;
    return std::pair{rx, ry};
}

void ManagedWindow::read_pending() {
    ::Display* d = D(dpy_);
    while (XPending(d) > 0) {
        XEvent ev;
        XNextEvent(d, &ev);
        if (ev.type == KeyPress) {
            events_.push_back({DeskEvent::Key, XLookupKeysym(&ev.xkey, 0), 0, 0, 0});
        } else if (ev.type == ButtonPress) {
            events_.push_back({DeskEvent::Button, 0, ev.xbutton.button, ev.xbutton.x_root, ev.xbutton.y_root});
        }
    }
}

const std::vector<DeskEvent>& ManagedWindow::settle() {
    XSync(D(dpy_), False);
    read_pending();
    return events_;
}

const std::vector<DeskEvent>& ManagedWindow::wait_for(DeskEvent::Kind kind, std::size_t count,
                                                      std::chrono::milliseconds limit) {
    ::Display* d = D(dpy_);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        read_pending();
        std::size_t seen = 0;
        for (const auto& e : events_) seen += e.kind == kind ? 1 : 0;
        if (seen >= count) break;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{ConnectionNumber(d), POLLIN, 0};
        (void)poll(&p, 1, static_cast<int>(left.count()));
    }
    return events_;
}

ChildWindow::ChildWindow(const std::string& display, int x, int y, unsigned w, unsigned h) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
        close(fds[0]);
        ::Display* d = XOpenDisplay(display.c_str());
        if (!d) _exit(1);
        const Window win = make_window(d, x, y, w, h, getpid(), "cover");
        const std::uint64_t id = win;
        if (write(fds[1], &id, sizeof id) != sizeof id) _exit(1);
        while (true) {
            XEvent ev;
            XNextEvent(d, &ev);
            if (ev.type == KeyPress || ev.type == ButtonPress) {
                const std::uint64_t one = 1;
                if (write(fds[1], &one, sizeof one) != sizeof one) _exit(1);
            }
        }
    }
    close(fds[1]);
    pipe_ = fds[0];
    if (pid_ < 0) return;
    std::uint64_t id = 0;
    if (read(pipe_, &id, sizeof id) == sizeof id) window_ = id;
    fcntl(pipe_, F_SETFL, O_NONBLOCK);
}

ChildWindow::~ChildWindow() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (pipe_ >= 0) close(pipe_);
}

std::size_t ChildWindow::presses() {
    std::uint64_t v = 0;
    while (read(pipe_, &v, sizeof v) == sizeof v) ++presses_;
    return presses_;
}

std::optional<std::uint64_t> active_window(const std::string& display, std::optional<std::uint64_t> want,
                                           std::chrono::milliseconds limit) {
    ::Display* d = XOpenDisplay(display.c_str());
    if (!d) return std::nullopt;
    const Atom active = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::optional<std::uint64_t> out;
    while (true) {
        Atom type = 0;
        int format = 0;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        out.reset();
        if (XGetWindowProperty(d, DefaultRootWindow(d), active, 0, 1, False, XA_WINDOW, &type, &format, &n, &after,
                               &data) == Success &&
            data) {
            if (n == 1 && *reinterpret_cast<Window*>(data) != 0) out = *reinterpret_cast<Window*>(data);
            XFree(data);
        }
        Window focus = 0;
        int revert = 0;
        XGetInputFocus(d, &focus, &revert);
        if (out && *out != focus) out.reset();
        if (out == want || std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    XCloseDisplay(d);
    return out;
}

bool pointer_at(const std::string& display, int x, int y, std::chrono::milliseconds limit) {
    ::Display* d = XOpenDisplay(display.c_str());
    if (!d) return false;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool there = false;
    while (true) {
        Window root = 0, child = 0;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned int mask = 0;
        there = XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask) && rx == x && ry == y;
        if (there || std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    XCloseDisplay(d);
    return there;
}

bool setxkbmap(const std::string& display, const std::vector<std::string>& args) {
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<const char*> argv{"setxkbmap", "-display", display.c_str()};
        for (const auto& a : args) argv.push_back(a.c_str());
        argv.push_back(nullptr);
        execvp("setxkbmap", const_cast<char* const*>(argv.data()));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace halvern::input::testing
