/*
 * Answers a helper's questions about windows and processes with Win32-style codes, taking windows
 * from X11 and processes from /proc and pidfds. A look starts by dropping the stored stacking,
 * taking in ping answers and reading the stacking again; window questions then use the stored
 * facts where there are some and ask the server where there are none. Calls that ask for a change
 * to a window drop the stored look first, so the next question reads afresh. Changes mostly go as
 * messages to the window manager or the window, and success means the message went out, not that
 * it was obeyed.
 */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "platform/helper_desktop.hpp"
#include "platform/linux/errno_text.hpp"
#include "platform/linux/proc_stat.hpp"
#include "platform/linux/x11_display.hpp"
#include "platform/linux/x11_properties.hpp"
#include "platform/linux/x11_stack_facts.hpp"
#include "platform/process.hpp"
#include "platform/env.hpp"

namespace halvern::platform {

namespace {

// Counted from the oldest ping a window has not answered, as begin_look does not ping again while
// one is open.
constexpr auto kPingAnswerLimit = std::chrono::seconds(5);
constexpr std::size_t kWalkCap = 4096;

// The Win32 code an errno stands for where callers test it.
std::uint32_t win32_code_of(int err) {
    switch (err) {
        case EACCES:
        case EPERM: return kErrorAccessDenied;
        case ENOENT: return 2;
        case ESRCH: return 87;
        default: return 31;  // ERROR_GEN_FAILURE
    }
}

SystemError desktop_errno_error(int err) { return SystemError{win32_code_of(err), errno_text(err)}; }
SystemError window_gone() { return SystemError{kErrorInvalidWindowHandle, "Invalid window handle."}; }

// The read's own text names its errno's words; access refusals keep
// their code so that callers can tell them.
SystemError error_from_text(const std::string& text) {
    // Takes what follows the last colon and space: "a: b: Permission denied" gives "Permission
    // denied". A text without that separator is compared whole. The words must equal those of
    // errno_text, or the error falls to the general code 31.
    auto cut = text.rfind(": ");
    std::string message = cut == std::string::npos ? text : text.substr(cut + 2);
    bool denied = message == errno_text(EACCES) || message == errno_text(EPERM);
    // A missing /proc entry counts as an ended process here, so ENOENT gives 87 as ESRCH does,
    // unlike in win32_code_of.
    bool gone = message == errno_text(ESRCH) || message == errno_text(ENOENT);
    return SystemError{denied ? kErrorAccessDenied : gone ? 87u : 31u, message};
}

// Signal 0 delivers nothing; the kernel just runs its checks on the process behind the descriptor.
bool pidfd_alive(int fd) { return ::syscall(SYS_pidfd_send_signal, fd, 0, nullptr, 0) == 0; }

// Process 0 stands for the calling process itself. Gives nothing when the status file cannot be
// read or holds no Uid line that parses.
std::optional<std::uint32_t> effective_uid(std::uint32_t pid) {
    std::ifstream status(pid == 0 ? std::string("/proc/self/status") : fmt::format("/proc/{}/status", pid));
    std::string line;
    while (status && std::getline(status, line)) {
        if (line.rfind("Uid:", 0) != 0) continue;
        std::uint32_t real = 0, eff = 0;
        // The line lists the real id first and the effective one second: "Uid: 1000 0 0 0" gives
        // 0.
        if (std::sscanf(line.c_str(), "Uid: %u %u", &real, &eff) == 2) return eff;
    }
    return std::nullopt;
}

// Holds one process by its pidfd, so that waiting and killing stay tied to that process even after
// its number is given to another. The facts come by number through /proc and are confirmed against
// the pidfd after each read.
class PidfdProcess final : public OpenedProcess {
public:
    PidfdProcess(WatchedProcess p) : process_(std::move(p)) {}
    std::expected<std::uint32_t, SystemError> session() override {
        auto facts = facts_checked();
        if (!facts) return std::unexpected(facts.error());
        return facts->session_id;
    }
    std::expected<std::string, SystemError> image_path() override {
        auto facts = facts_checked();
        if (!facts) return std::unexpected(facts.error());
        return facts->image_path;
    }
    std::expected<std::uint64_t, SystemError> started() override {
        auto facts = facts_checked();
        if (!facts) return std::unexpected(facts.error());
        return facts->started;
    }
    bool wait_ended(std::chrono::milliseconds limit) override {
        pollfd p{process_.fd(), POLLIN, 0};
        // A pidfd turns readable when its process ends. A limit of 0 is a look without waiting,
        // and a poll that fails counts as not ended.
        return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
    }
    std::expected<void, SystemError> terminate(std::uint32_t) override {
        // By the pidfd, never by the id: the id may be another's by now.
        if (::syscall(SYS_pidfd_send_signal, process_.fd(), SIGKILL, nullptr, 0) != 0) {
            return std::unexpected(desktop_errno_error(errno));
        }
        return {};
    }
    // Only a parent learns how a process ended.
    std::optional<std::uint32_t> exit_code() override { return std::nullopt; }

private:
    // Reads the facts anew at each call, so a process that has ended since the last call gives an
    // error instead of old facts. The check must come after the read: done before it, the number
    // could pass to another process in between.
    std::expected<ProcessIdentity, SystemError> facts_checked() {
        auto id = read_process_identity(process_.pid());
        if (!id) return std::unexpected(error_from_text(id.error()));
        // Read through the id: the pidfd still alive after the read says
        // the facts were of this process.
        if (!pidfd_alive(process_.fd())) return std::unexpected(desktop_errno_error(ESRCH));
        return *id;
    }
    WatchedProcess process_;
};

// The stacking of one look and what every window in it showed, read once
// a look (and again after any change the helper asked for) instead of once
// a window.
using DeskStack = x11::StackLook;

class X11HelperDesktop final : public HelperDesktop {
public:
    explicit X11HelperDesktop(x11::Display display) : display_(std::move(display)) {
        ::Display* d = dpy();
        root_ = DefaultRootWindow(d);
        // The order must match AtomIndex name for name, as XInternAtoms fills atoms_ by position.
        // A name added here needs its enumerator at the same place, before kAtoms, which is the
        // count.
        const char* names[] = {"_NET_ACTIVE_WINDOW", "_NET_WM_STATE", "_NET_WM_STATE_ABOVE", "_NET_WM_STATE_HIDDEN",
                               "WM_STATE", "_NET_FRAME_EXTENTS", "_NET_WM_DESKTOP", "_NET_CURRENT_DESKTOP",
                               "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_MENU", "_NET_WM_WINDOW_TYPE_POPUP_MENU",
                               "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU", "_NET_RESTACK_WINDOW", "WM_PROTOCOLS",
                               "WM_DELETE_WINDOW", "_NET_CLOSE_WINDOW", "_NET_WM_PING", "_NET_WM_NAME",
                               "UTF8_STRING"};
        XInternAtoms(d, const_cast<char**>(names), kAtoms, False, atoms_);
        // Clients answer a ping by sending it back to the root window, and this mask is what
        // brings those answers to our connection.
        XSelectInput(d, root_, SubstructureNotifyMask);
        int major = 0, minor = 0;
        has_xres_ = XResQueryVersion(d, &major, &minor) != 0;
        XSetWindowAttributes wa{};
        // The property changes of this window are what server_time reads its stamps from. The
        // window is never mapped, so it does not show.
        wa.event_mask = PropertyChangeMask;
        stamp_window_ = XCreateWindow(d, root_, -1, -1, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent, CWEventMask, &wa);
        find_free_keycode();
    }

    // Must run at the start of a look: it is the place where ping answers are taken in and new
    // pings go out, so hung() knows nothing without it.
    void begin_look() override {
        stack_.reset();
        if (display_.lost()) return;
        ::Display* d = dpy();
        // Takes in what has come without waiting for more. Events other than ping answers are
        // dropped: the root's mask also brings notices of windows made, moved and closed, which
        // would pile up in the queue.
        while (XPending(d) > 0) {
            XEvent e;
            XNextEvent(d, &e);
            if (e.type == ClientMessage && e.xclient.message_type == atom(kWmProtocols) &&
                static_cast<Atom>(e.xclient.data.l[0]) == atom(kNetWmPing)) {
                // The answer carries the pinged window in its third value, where send_protocol put
                // it; the event's own window is the root by then.
                pings_.erase(static_cast<Window>(e.xclient.data.l[2]));
            }
        }
        auto t = now();
        const auto& s = stack();
        for (std::size_t i = 0; i < s.clients.size(); ++i) {
            Window c = s.clients[i];
            const auto& p = s.facts[i].protocols;
            // A window with an open ping keeps its first time. Were it pinged and stamped again at
            // each look, a frozen window looked at every second would never reach the limit.
            // Windows that do not list the ping protocol are left out, as they would never answer
            // and would pass for hung.
            if (pings_.contains(c) || std::find(p.begin(), p.end(), atom(kNetWmPing)) == p.end()) continue;
            if (send_protocol(c, atom(kNetWmPing), static_cast<long>(c))) pings_[c] = t;
        }
        XFlush(d);
    }

    std::vector<WindowId> top_level_windows() override {
        const auto& s = stack().clients;
        // The look keeps its clients from bottom to top, while callers get the topmost first.
        return std::vector<WindowId>(s.rbegin(), s.rend());
    }

    std::optional<WindowId> foreground_window() override {
        auto v = x11::read_cardinals(dpy(), root_, atom(kNetActiveWindow), XA_WINDOW);
        // A property of 0 means that no window is active, and gives the same answer as a missing
        // property.
        if (!v || v->empty() || (*v)[0] == 0) return std::nullopt;
        return static_cast<WindowId>((*v)[0]);
    }

    bool is_window(WindowId w) override { return attributes(w).has_value(); }

    WindowOwner window_owner(WindowId w) override {
        // The server's account of the client, never _NET_WM_PID: any program
        // can write that to pass for another.
        if (!has_xres_ || w == 0 || display_.lost()) return {};
        // The id of the process fills both fields, as the server names a client by its process and
        // knows no thread.
        if (const auto* f = look_facts(w)) return WindowOwner{f->pid, f->pid};
        XResClientIdSpec spec{static_cast<XID>(w), XRES_CLIENT_ID_PID_MASK};
        long n = 0;
        XResClientIdValue* ids = nullptr;
        x11::ErrorTrap trap(dpy());
        Status st = XResQueryClientIds(dpy(), 1, &spec, &n, &ids);
        WindowOwner owner;
        // The trap is checked whatever the status says, so a window closed meanwhile gives an
        // empty owner and leaves no error behind for a later check.
        if (trap.check("XResQueryClientIds") && st == Success) {
            for (long i = 0; i < n; ++i) {
                pid_t pid = XResGetClientPid(&ids[i]);
                // An entry that holds no process id gives a value below 1 and is passed over.
                if (pid > 0) owner = WindowOwner{static_cast<std::uint32_t>(pid), static_cast<std::uint32_t>(pid)};
            }
        }
        // Freed on the failing path too, as the list may have been handed out before the check
        // failed.
        if (ids) XResClientIdsDestroy(n, ids);
        return owner;
    }

    bool visible(WindowId w) override {
        if (const auto* f = look_facts(w)) return f->viewable;
        // The live path asks about the frame, the root's child around the window. IsViewable needs
        // the window and its ancestors to be mapped.
        auto a = attributes(frame_of(w));
        return a && a->map_state == IsViewable;
    }

    // Either sign is enough: the iconic state in WM_STATE, or the hidden state in _NET_WM_STATE.
    // WM_STATE is read from the server even during a look, while has_state uses the stored states
    // when it can.
    bool minimized(WindowId w) override {
        auto state = x11::read_cardinals(dpy(), w, atom(kWmState), atom(kWmState));
        if (state && !state->empty() && (*state)[0] == IconicState) return true;
        return has_state(w, atom(kNetWmStateHidden));
    }

    std::string window_class(WindowId w) override {
        if (const auto* f = look_facts(w)) return f->cls;
        return x11::read_class(dpy(), w, kHelperClassUnits);
    }
    std::string window_title(WindowId w) override {
        return x11::read_title(dpy(), w, atom(kNetWmName), atom(kUtf8String), kHelperTitleUnits);
    }
    bool topmost(WindowId w) override { return has_state(w, atom(kNetWmStateAbove)); }

    // A window whose input shape has no rectangles lets the pointer through to what lies below it.
    bool click_through(WindowId w) override {
        if (const auto* f = look_facts(w)) return f->input_shape_empty;
        x11::ErrorTrap trap(dpy());
        int count = 0, ordering = 0;
        XRectangle* rects = XShapeGetRectangles(dpy(), frame_of(w), ShapeInput, &count, &ordering);
        bool ok = trap.check("XShapeGetRectangles").has_value();
        if (rects) XFree(rects);
        // The count is also 0 when the request failed, so a window that is gone would pass for
        // click-through without the check of ok.
        return ok && count == 0;
    }

    std::expected<WindowRect, SystemError> frame(WindowId w) override {
        if (const auto* f = look_facts(w)) {
            if (!f->has_rect) return std::unexpected(window_gone());
            return WindowRect{f->left, f->top, f->right, f->bottom};
        }
        x11::ErrorTrap trap(dpy());
        XWindowAttributes a{};
        Status ok = XGetWindowAttributes(dpy(), w, &a);
        int x = 0, y = 0;
        Window child = 0;
        // The position in the attributes is relative to the parent, which under most window
        // managers is a frame, so the window's own corner is translated to the root's coordinates.
        if (ok) XTranslateCoordinates(dpy(), w, root_, 0, 0, &x, &y, &child);
        if (!trap.check("XGetWindowAttributes") || !ok) return std::unexpected(window_gone());
        WindowRect r{x, y, x + a.width, y + a.height};
        auto ext = x11::read_cardinals(dpy(), w, atom(kNetFrameExtents), XA_CARDINAL);
        // Grows the client area by the frame the window manager drew. A client of 800 by 600 at
        // (100, 100) with extents 1, 1, 24, 1 gives left 99, top 76, right 901, bottom 701. Right
        // and bottom lie just past the last pixel.
        if (ext && ext->size() == 4) {  // left, right, top, bottom
            r.left -= static_cast<std::int32_t>((*ext)[0]);
            r.right += static_cast<std::int32_t>((*ext)[1]);
            r.top -= static_cast<std::int32_t>((*ext)[2]);
            r.bottom += static_cast<std::int32_t>((*ext)[3]);
        }
        return r;
    }

    // A window on another virtual desktop counts as cloaked (1): desktop 2 while 0 is current.
    // When either number is unknown the answer is 0, so a window manager without desktops hides
    // nothing. The stored look and the live reads follow the same rules and must be changed
    // together.
    std::expected<std::uint32_t, SystemError> cloaked(WindowId w) override {
        if (const auto* f = look_facts(w)) {
            if (!f->has_rect) return std::unexpected(window_gone());
            if (!f->desktop || !stack_->current_desktop || *f->desktop == 0xFFFFFFFFul) return 0u;  // on every desktop
            return *f->desktop != *stack_->current_desktop ? 1u : 0u;
        }
        if (!is_window(w)) return std::unexpected(window_gone());
        auto desk = x11::read_cardinals(dpy(), w, atom(kNetWmDesktop), XA_CARDINAL);
        auto current = x11::read_cardinals(dpy(), root_, atom(kNetCurrentDesktop), XA_CARDINAL);
        if (!desk || desk->empty() || !current || current->empty()) return 0u;
        if ((*desk)[0] == 0xFFFFFFFFul) return 0u;  // on every desktop
        return (*desk)[0] != (*current)[0] ? 1u : 0u;
    }

    // Looks for a menu window on screen that belongs to the owner's process. An owner of 0 is
    // unknown, and so is the answer, which is not the same as false.
    std::optional<bool> in_menu(WindowOwner owner) override {
        if (owner.pid == 0) return std::nullopt;
        const auto& s = stack();
        for (std::size_t i = 0; i < s.frames.size(); ++i) {
            Window w = s.frames[i];
            // Menus open outside the window manager's control, so they are override-redirect
            // windows; skipping the others first saves a property read for each.
            if (!s.facts[i].override_redirect || !s.facts[i].viewable) continue;
            auto types = x11::read_cardinals(dpy(), w, atom(kNetWmWindowType), XA_ATOM);
            if (!types) continue;
            bool menu = std::any_of(types->begin(), types->end(), [&](unsigned long t) {
                return t == atom(kTypeMenu) || t == atom(kTypePopupMenu) || t == atom(kTypeDropdownMenu);
            });
            if (menu && window_owner(w).pid == owner.pid) return true;
        }
        return false;
    }

    // With clients A, B, C from bottom to top, A gives B and C gives an empty value, as nothing
    // lies above it. A window that is not in the stacking is an error instead.
    std::expected<std::optional<WindowId>, SystemError> window_above(WindowId w) override {
        const auto& s = stack();
        auto it = s.client_at.find(static_cast<Window>(w));
        if (it == s.client_at.end()) return std::unexpected(window_gone());
        if (it->second + 1 == s.clients.size()) return std::optional<WindowId>{};
        return std::optional<WindowId>{s.clients[it->second + 1]};
    }

    bool hung(WindowId w) override {
        auto it = pings_.find(static_cast<Window>(w));
        return it != pings_.end() && now() - it->second >= kPingAnswerLimit;
    }

    // True means that the request was sent. The window manager decides whether to activate the
    // window, and may weigh the time sent with it: that of the last send_unassigned_key, or
    // CurrentTime if there was none.
    bool set_foreground(WindowId w) override {
        stack_.reset();
        if (!is_window(w)) return false;
        // The leading 1 says that the request comes from an ordinary application.
        return send_to_root(atom(kNetActiveWindow), w, {1, static_cast<long>(user_time_), 0, 0, 0});
    }

    bool restore(WindowId w) override {
        stack_.reset();
        x11::ErrorTrap trap(dpy());
        // Mapping is how a client asks to leave the iconic state. A window manager in charge of
        // the root gets this as a request and carries it out itself.
        XMapWindow(dpy(), w);
        return trap.check("XMapWindow").has_value();
    }

    // Presses and releases a key that has no symbol, so the server sees user input while programs
    // get no character from it. A full tap counts 2 and a release alone counts 1; fewer than asked
    // comes with an error.
    KeyInsert send_unassigned_key(bool release_only) override {
        if (keycode_ == 0) return KeyInsert{0, SystemError{31, "no key code without a key symbol is free"}};
        ::Display* d = dpy();
        unsigned took = 0;
        x11::ErrorTrap trap(d);
        if (!release_only && XTestFakeKeyEvent(d, keycode_, True, CurrentTime)) ++took;
        // The release follows only a press that went out, unless it was asked for by itself.
        if ((release_only || took == 1) && XTestFakeKeyEvent(d, keycode_, False, CurrentTime)) ++took;
        // An error from the server arrives after the calls have returned success, so the count is
        // taken back here.
        if (!trap.check("XTestFakeKeyEvent")) took = 0;
        // The foreground request that follows carries this moment's time,
        // as a window manager takes a request after the user's input.
        user_time_ = server_time();
        unsigned asked = release_only ? 1 : 2;
        KeyInsert k{took, {}};
        if (took < asked) k.error = SystemError{31, "XTest refused the key event"};
        return k;
    }

    // Stacking goes through the window manager, as a direct change could be overruled by it. The
    // leading 2 in the restack requests, like the 2 in fourth place of the state requests, names a
    // pager or a similar tool as the source.
    std::expected<void, SystemError> set_window_pos(WindowId w, Placement where) override {
        stack_.reset();
        if (!is_window(w)) return std::unexpected(window_gone());
        bool ok = false;
        switch (where.where) {
            case InsertAfter::top: ok = send_to_root(atom(kNetRestackWindow), w, {2, 0, Above, 0, 0}); break;
            case InsertAfter::topmost:
                // The first value is the action: 1 adds the state, and 0 in the case below removes
                // it.
                ok = send_to_root(atom(kNetWmState), w, {1, static_cast<long>(atom(kNetWmStateAbove)), 0, 2, 0});
                break;
            case InsertAfter::notopmost:
                ok = send_to_root(atom(kNetWmState), w, {0, static_cast<long>(atom(kNetWmStateAbove)), 0, 2, 0});
                break;
            case InsertAfter::below_window:
                // The second value is the window to go under; top passes 0 there, which places the
                // window against the whole stack.
                ok = send_to_root(atom(kNetRestackWindow), w, {2, static_cast<long>(where.window), Below, 0, 0});
                break;
        }
        if (!ok) return std::unexpected(window_gone());
        return {};
    }

    std::expected<void, SystemError> post_close(WindowId w) override {
        stack_.reset();
        if (!is_window(w)) return std::unexpected(window_gone());
        bool ok = false;
        // A window that lists WM_DELETE_WINDOW gets the request itself and may still ask the user
        // or refuse. For the others the window manager is asked to close it. The look was dropped
        // above, so the protocols are read fresh.
        if (lists_protocol(w, atom(kWmDeleteWindow))) {
            ok = send_protocol(w, atom(kWmDeleteWindow), 0);
        } else {
            ok = send_to_root(atom(kNetCloseWindow), w, {CurrentTime, 2, 0, 0, 0});
        }
        if (!ok) return std::unexpected(window_gone());
        return {};
    }

    bool has_ui_automation() override { return false; }
    std::expected<void, SystemError> uia_set_focus(WindowId) override {
        return std::unexpected(SystemError{31, "no UI Automation on this system"});
    }

    std::expected<std::uint32_t, SystemError> process_session(std::uint32_t pid) override {
        auto id = read_process_identity(pid);
        if (!id) return std::unexpected(error_from_text(id.error()));
        return id->session_id;
    }

    std::expected<std::string, SystemError> process_image(std::uint32_t pid) override {
        auto p = open_process(pid);
        if (!p) return std::unexpected(error_from_text(p.error()));
        // An empty result without an error means that there is no such process, and is told as
        // ESRCH.
        if (!*p) return std::unexpected(desktop_errno_error(ESRCH));
        auto path = process_image_path(**p);
        if (!path) return std::unexpected(error_from_text(path.error()));
        return *path;
    }

    std::expected<ProcessFacts, FactFailure> process_facts(std::uint32_t pid) override {
        auto id = read_process_identity(pid);
        if (!id) {
            const auto& t = id.error();
            // The failed step is told from the wording of read_process_identity, so these phrases
            // must stay in step with its messages. A text that matches none of them counts as a
            // failure to read the start time.
            FactStep step = t.find("not opened") != std::string::npos     ? FactStep::open
                            : t.find("its session") != std::string::npos  ? FactStep::session
                            : t.find("its path") != std::string::npos     ? FactStep::path
                                                                          : FactStep::start;
            return std::unexpected(FactFailure{step, error_from_text(t)});
        }
        return ProcessFacts{id->image_path, id->started, id->session_id};
    }

    // Builds the list in the layout of the Windows process query: entries one after another, each
    // but the last giving the offset to the next. Everything is collected first, so the size is
    // known before the caller's buffer is touched.
    ProcessListQuery query_process_list(std::span<std::byte> buffer) override {
        std::vector<std::byte> bytes;
        std::size_t last = 0;
        DIR* proc = ::opendir("/proc");
        if (!proc) return ProcessListQuery{static_cast<std::int32_t>(0xC0000001u), 0};  // STATUS_UNSUCCESSFUL
        while (dirent* e = ::readdir(proc)) {
            std::uint32_t pid = 0;
            auto len = std::strlen(e->d_name);
            auto [p, ec] = std::from_chars(e->d_name, e->d_name + len, pid);
            // Keeps names that are a number from end to end: "1234" passes, while "self" and "12a"
            // do not.
            if (ec != std::errc() || p != e->d_name + len || pid == 0) continue;
            std::vector<SimDesktopThread> threads;
            if (DIR* tasks = ::opendir(fmt::format("/proc/{}/task", pid).c_str())) {
                while (dirent* t = ::readdir(tasks)) {
                    if (t->d_name[0] == '.') continue;
                    std::ifstream f(fmt::format("/proc/{}/task/{}/stat", pid, t->d_name));
                    std::string text;
                    std::getline(f, text);
                    auto st = parse_proc_stat(text);
                    // A thread may end between the listing and the read; a line that does not
                    // parse is left out, and the process stays in the list.
                    if (!st) continue;
                    // Stopped is how a suspended thread shows here.
                    threads.push_back(st->state == 'T' ? SimDesktopThread{5, 5} : SimDesktopThread{2, 0});
                }
                ::closedir(tasks);
            }
            if (!bytes.empty()) {
                // The offset goes into the first four bytes of the entry before, once it is known
                // where that one ends. With the last entry at 200 and 520 bytes so far, it is 320.
                auto next = static_cast<std::uint32_t>(bytes.size() - last);
                std::memcpy(bytes.data() + last, &next, 4);
            }
            last = bytes.size();
            append_process_entry(bytes, pid, threads);
        }
        ::closedir(proc);
        auto size = static_cast<std::uint32_t>(bytes.size());
        // Nothing is copied when the buffer is too small; the size needed goes back, so the caller
        // can ask again with a larger one. The list is read anew then and may have grown.
        if (size > buffer.size()) return ProcessListQuery{static_cast<std::int32_t>(kStatusInfoLengthMismatch), size};
        std::memcpy(buffer.data(), bytes.data(), bytes.size());
        return ProcessListQuery{0, size};
    }

    std::expected<std::uint32_t, TokenFailure> token_integrity(
        std::optional<std::uint32_t> pid, std::span<std::byte, kIntegrityBufferSize> buffer) override {
        auto uid = effective_uid(pid.value_or(0));
        if (!uid) return std::unexpected(TokenFailure{true, desktop_errno_error(ESRCH)});
        // Stands in for the Windows integrity level: a process whose effective user is root gets
        // the higher label, and every other user the lower one.
        return write_integrity_label(buffer, *uid == 0 ? 0x3000u : 0x2000u);
    }

    std::expected<std::unique_ptr<OpenedProcess>, SystemError> open_to_end(std::uint32_t pid) override {
        auto p = open_process(pid);
        if (!p) return std::unexpected(error_from_text(p.error()));
        if (!*p) return std::unexpected(desktop_errno_error(ESRCH));
        return std::make_unique<PidfdProcess>(std::move(**p));
    }

    // Starts the program in the given folder as the leader of its own process group, with no
    // signal blocked and default handling for all of them, so nothing of the helper's own signal
    // setup carries over.
    std::expected<WatchedProcess, SpawnFailure> spawn(const std::string& program, const std::string& folder) override {
        posix_spawn_file_actions_t fa;
        posix_spawnattr_t sa;
        ::posix_spawn_file_actions_init(&fa);
        ::posix_spawnattr_init(&sa);
        ::posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        ::posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        ::posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        ::posix_spawn_file_actions_addchdir_np(&fa, folder.c_str());
        // Only 0 to 2 reach the game: never the helper's instance lock.
        ::posix_spawn_file_actions_addclosefrom_np(&fa, 3);
        ::posix_spawnattr_setflags(&sa, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        ::posix_spawnattr_setpgroup(&sa, 0);
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        ::posix_spawnattr_setsigmask(&sa, &none);
        ::posix_spawnattr_setsigdefault(&sa, &all);
        // argv takes writable characters, so the name is copied rather than cast.
        std::string arg0 = program;
        char* argv[] = {arg0.data(), nullptr};
        pid_t pid = 0;
        // posix_spawn returns its error as its value, so errno is not read here.
        int err = ::posix_spawn(&pid, program.c_str(), &fa, &sa, argv, inherited_environment());
        ::posix_spawn_file_actions_destroy(&fa);
        ::posix_spawnattr_destroy(&sa);
        if (err != 0) return std::unexpected(SpawnFailure{SpawnRefusal::failed, fmt::format("{} (os error {})", errno_text(err), err)});
        // Our unreaped child: its id stays its own until it is reaped.
        long fd = ::syscall(SYS_pidfd_open, pid, 0);
        if (fd < 0) {
            // Saved at once, as kill and waitpid may overwrite it. The child cannot be handed back
            // without a descriptor, so it is ended and reaped rather than left running unknown to
            // the caller.
            int open_err = errno;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            return std::unexpected(SpawnFailure{SpawnRefusal::failed, fmt::format("{} (os error {})", errno_text(open_err), open_err)});
        }
        return WatchedProcess(static_cast<int>(fd), static_cast<std::uint32_t>(pid));
    }

    void pause(std::chrono::milliseconds span) override { std::this_thread::sleep_for(span); }
    std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }

private:
    // Positions in atoms_, in the order of the name list in the constructor.
    enum AtomIndex {
        kNetActiveWindow, kNetWmState, kNetWmStateAbove, kNetWmStateHidden, kWmState, kNetFrameExtents,
        kNetWmDesktop, kNetCurrentDesktop, kNetWmWindowType, kTypeMenu, kTypePopupMenu, kTypeDropdownMenu,
        kNetRestackWindow, kWmProtocols, kWmDeleteWindow, kNetCloseWindow, kNetWmPing, kNetWmName, kUtf8String,
        kAtoms
    };
    Atom atom(AtomIndex i) const { return atoms_[i]; }
    ::Display* dpy() const { return display_.get(); }

    std::optional<XWindowAttributes> attributes(Window w) {
        // Window 0 and a lost connection are answered without a request.
        if (w == 0 || display_.lost()) return std::nullopt;
        x11::ErrorTrap trap(dpy());
        XWindowAttributes a{};
        Status ok = XGetWindowAttributes(dpy(), w, &a);
        // Windows of other programs can vanish at any moment. The trap turns the server's
        // BadWindow into an empty answer.
        if (!trap.check("XGetWindowAttributes") || !ok) return std::nullopt;
        return a;
    }

    // Reads the stacking at the first question after a reset and keeps it for the next ones. The
    // reference points into stack_, so it must not be held over a call that resets the look.
    const DeskStack& stack() {
        if (!stack_) {
            if (display_.lost()) {
                // A lost connection gives an empty look, so callers find no windows and need no
                // check of their own.
                stack_.emplace();
            } else {
                x11::StackAtoms a{atom(kWmState),        atom(kWmProtocols),  atom(kNetWmState),
                                  atom(kNetFrameExtents), atom(kNetWmDesktop), atom(kNetCurrentDesktop)};
                stack_ = x11::read_stack_look(dpy(), root_, stamp_window_, kWalkCap, a, kHelperClassUnits, has_xres_);
            }
        }
        return *stack_;
    }

    // What the window showed at this look, when the look has read it.
    const x11::ClientFacts* look_facts(Window w) const {
        // Does not start a read: without a look, or for a window the look does not hold, the null
        // answer sends the caller to the server. The pointer is good until the look is dropped.
        if (!stack_) return nullptr;
        auto it = stack_->client_at.find(w);
        return it == stack_->client_at.end() ? nullptr : &stack_->facts[it->second];
    }

    // The root's child that holds the window.
    Window frame_of(Window w) {
        if (stack_) {
            if (auto it = stack_->client_at.find(w); it != stack_->client_at.end()) return stack_->frames[it->second];
        }
        Window cur = w;
        // Climbs parent by parent until the next one is the root. For a client in a frame on the
        // root, the first step finds the frame and the second returns it. After 8 levels, or on an
        // error, the window itself is the answer.
        for (int depth = 0; depth < 8 && cur != 0; ++depth) {
            x11::ErrorTrap trap(dpy());
            Window r = 0, parent = 0, *children = nullptr;
            unsigned n = 0;
            Status ok = XQueryTree(dpy(), cur, &r, &parent, &children, &n);
            if (children) XFree(children);
            if (!trap.check("XQueryTree") || !ok) return w;
            if (parent == root_ || parent == 0) return cur;
            cur = parent;
        }
        return w;
    }

    bool has_state(Window w, Atom state) {
        if (const auto* f = look_facts(w)) return std::find(f->states.begin(), f->states.end(), state) != f->states.end();
        auto net = x11::read_cardinals(dpy(), w, atom(kNetWmState), XA_ATOM);
        return net && std::find(net->begin(), net->end(), state) != net->end();
    }

    bool lists_protocol(Window w, Atom protocol) {
        if (const auto* f = look_facts(w)) {
            return std::find(f->protocols.begin(), f->protocols.end(), protocol) != f->protocols.end();
        }
        auto p = x11::read_cardinals(dpy(), w, atom(kWmProtocols), XA_ATOM);
        return p && std::find(p->begin(), p->end(), protocol) != p->end();
    }

    // A WM_PROTOCOLS message to the window itself.
    bool send_protocol(Window w, Atom protocol, long extra) {
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = w;
        e.xclient.message_type = atom(kWmProtocols);
        e.xclient.format = 32;
        e.xclient.data.l[0] = static_cast<long>(protocol);
        e.xclient.data.l[1] = CurrentTime;
        e.xclient.data.l[2] = extra;
        x11::ErrorTrap trap(dpy());
        // With an empty event mask the message goes to the client that created the window,
        // whatever events it has selected.
        XSendEvent(dpy(), w, False, NoEventMask, &e);
        return trap.check("XSendEvent").has_value();
    }

    bool send_to_root(Atom type, Window w, std::array<long, 5> data) {
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = w;
        e.xclient.message_type = type;
        e.xclient.format = 32;
        for (int i = 0; i < 5; ++i) e.xclient.data.l[i] = data[i];
        x11::ErrorTrap trap(dpy());
        // The window manager holds the redirect mask on the root, so these masks bring the message
        // to it. The window it is about travels inside the event.
        XSendEvent(dpy(), root_, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
        return trap.check("XSendEvent").has_value();
    }

    // The server's time now: a change of our own window's property comes
    // back stamped with it.
    Time server_time() {
        ::Display* d = dpy();
        unsigned char nothing = 0;
        // Appending no bytes leaves the property as it is, yet the server still reports a change
        // with its time.
        XChangeProperty(d, stamp_window_, XA_WM_NAME, XA_STRING, 8, PropModeAppend, &nothing, 0);
        // Waits until the server has handled the change, so its notice is already in the queue for
        // the loop below, which empties the queue and keeps the newest time.
        XSync(d, False);
        XEvent e;
        Time t = CurrentTime;
        while (XCheckTypedWindowEvent(d, stamp_window_, PropertyNotify, &e)) t = e.xproperty.time;
        return t;
    }

    // Searches from the highest code down and stops at the first without a symbol. If there is
    // none, keycode_ stays 0, which is no valid key code, and send_unassigned_key refuses.
    void find_free_keycode() {
        ::Display* d = dpy();
        int min = 0, max = 0, per = 0;
        XDisplayKeycodes(d, &min, &max);
        KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(min), max - min + 1, &per);
        if (!map) return;
        for (int code = max; code >= min && keycode_ == 0; --code) {
            bool empty = true;
            // The map holds `per` symbols for each code, starting at `min`: with min 8 and per 7,
            // code 10 has the entries 14 to 20. All of them must be empty.
            for (int i = 0; i < per; ++i) empty = empty && map[(code - min) * per + i] == NoSymbol;
            if (empty) keycode_ = static_cast<KeyCode>(code);
        }
        XFree(map);
    }

    // Owns the connection. The stamp window needs no call to destroy it, as the server drops a
    // client's windows when its connection closes.
    x11::Display display_;
    Window root_ = 0;
    Window stamp_window_ = 0;
    Atom atoms_[kAtoms] = {};
    bool has_xres_ = false;
    KeyCode keycode_ = 0;
    // The server's time at the last key event sent, for set_foreground.
    Time user_time_ = CurrentTime;
    // The pings still open and when each was sent; an answer removes its entry.
    std::map<Window, std::chrono::steady_clock::time_point> pings_;
    std::optional<DeskStack> stack_;
};

}  // namespace

std::string_view own_program_suffix() { return ""; }

// The connection is opened before the object is made, as the constructor sends requests at once; a
// display that cannot be reached comes back as an error.
base::Result<std::unique_ptr<HelperDesktop>> open_x11_helper_desktop(const std::string& display) {
    auto d = x11::Display::open(display);
    if (!d) return std::unexpected(d.error());
    return std::unique_ptr<HelperDesktop>(std::make_unique<X11HelperDesktop>(std::move(*d)));
}

}  // namespace halvern::platform
