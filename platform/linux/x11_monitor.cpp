#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <X11/Xlib-xcb.h>
#include <xcb/shm.h>
#include <xcb/xcbext.h>
#include <xcb/xfixes.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "platform/linux/refresh_tick.hpp"
#include "platform/linux/x11_display.hpp"
#include "platform/linux/x11_pixels.hpp"
#include "platform/linux/x11_primary.hpp"
#include "platform/linux/x11_still_look.hpp"
#include "platform/screen_capture.hpp"

namespace halvern::platform {

// The monitor holding (0, 0), by XRandR; the whole screen when the server
// has no XRandR.
base::Result<MonitorDescription> find_primary_monitor(::Display* dpy, const std::string& device) {
    Window root = DefaultRootWindow(dpy);
    MonitorDescription m;
    m.device = device;
    int ev = 0, err = 0;
    if (!XRRQueryExtension(dpy, &ev, &err)) {
        m.name = "screen";
        m.width = static_cast<std::uint32_t>(DisplayWidth(dpy, DefaultScreen(dpy)));
        m.height = static_cast<std::uint32_t>(DisplayHeight(dpy, DefaultScreen(dpy)));
        return m;
    }
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(dpy, root, True, &count);
    const XRRMonitorInfo* found = nullptr;
    for (int i = 0; i < count; ++i) {
        const auto& mi = monitors[i];
        if (mi.x <= 0 && 0 < mi.x + mi.width && mi.y <= 0 && 0 < mi.y + mi.height) {
            found = &mi;
            break;
        }
    }
    if (!found) {
        if (monitors) XRRFreeMonitors(monitors);
        return base::fail("no monitor holds the screen point (0, 0)");
    }
    if (char* name = XGetAtomName(dpy, found->name)) {
        m.name = name;
        XFree(name);
    }
    m.x = found->x;
    m.y = found->y;
    m.width = static_cast<std::uint32_t>(found->width);
    m.height = static_cast<std::uint32_t>(found->height);
    // The refresh of the first output's current mode.
    if (found->noutput > 0) {
        if (XRRScreenResources* res = XRRGetScreenResourcesCurrent(dpy, root)) {
            if (XRROutputInfo* out = XRRGetOutputInfo(dpy, res, found->outputs[0])) {
                if (out->crtc) {
                    if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(dpy, res, out->crtc)) {
                        for (int i = 0; i < res->nmode; ++i) {
                            const XRRModeInfo& mode = res->modes[i];
                            if (mode.id == crtc->mode && mode.hTotal && mode.vTotal && mode.dotClock) {
                                double hz = static_cast<double>(mode.dotClock) /
                                            (static_cast<double>(mode.hTotal) * mode.vTotal);
                                if (hz >= 1) m.refresh_hz = static_cast<std::uint32_t>(hz + 0.5);
                            }
                        }
                        XRRFreeCrtcInfo(crtc);
                    }
                }
                XRRFreeOutputInfo(out);
            }
            XRRFreeScreenResources(res);
        }
    }
    XRRFreeMonitors(monitors);
    return m;
}

std::optional<std::uint32_t> screen_dpi(::Display* d) {
    const int screen = DefaultScreen(d);
    const int mm = DisplayWidthMM(d, screen);
    if (mm <= 0) return std::nullopt;
    return static_cast<std::uint32_t>(DisplayWidth(d, screen) * 25.4 / mm + 0.5);
}

namespace {

using x11::FreeReply;
using CursorImage = std::unique_ptr<xcb_xfixes_get_cursor_image_reply_t, FreeReply>;

using Clock = std::chrono::steady_clock;
constexpr std::uint32_t kDefaultRefreshHz = 60;
constexpr std::string_view kTarget = "halvern_platform::x11_monitor";
class X11MonitorSource final : public MonitorSource {
public:
    X11MonitorSource(x11::Display display, MonitorOpen open) : display_(std::move(display)), open_(std::move(open)) {}

    ~X11MonitorSource() override {
        release_image();
        if (!display_.lost()) {
            if (damage_) XDamageDestroy(dpy(), damage_);
            XSync(dpy(), False);
        }
    }

    base::Result<void> init() {
        ::Display* d = dpy();
        root_ = DefaultRootWindow(d);
        const char* name = DisplayString(d);
        auto m = find_primary_monitor(d, name ? name : "");
        if (!m) return base::fail(std::move(m.error()));
        monitor_ = std::move(*m);
        int ev = 0, err = 0;
        if (!XDamageQueryExtension(d, &damage_event_, &err)) return base::fail("the X server has no XDamage");
        if (!XFixesQueryExtension(d, &ev, &err)) return base::fail("the X server has no XFixes");
        use_shm_ = XShmQueryExtension(d);
        if (XRRQueryExtension(d, &randr_event_, &err)) {
            XRRSelectInput(d, root_, RRScreenChangeNotifyMask);
            has_randr_ = true;
        }
        x11::ErrorTrap trap(d);
        damage_ = XDamageCreate(d, root_, XDamageReportNonEmpty);
        if (auto r = trap.check("XDamageCreate"); !r) return r;
        if (open_.cursor) note_pointer();  // where the pointer starts
        return {};
    }

    [[nodiscard]] const MonitorDescription& monitor() const override { return monitor_; }

    base::Result<FrameWait> wait(std::chrono::milliseconds max_wait) override {
        const auto deadline = Clock::now() + max_wait;
        const auto refresh = std::chrono::microseconds(1'000'000 / monitor_.refresh_hz.value_or(kDefaultRefreshHz));
        ticks_.set_refresh(refresh);
        for (;;) {
            if (auto r = drain_events(); !r) return std::unexpected(r.error());
            if (closed_) return FrameWait::closed;
            if (open_.cursor) look_at_pointer(refresh);
            auto now = Clock::now();
            const bool repeat = still_.look(XGetXCBConnection(dpy()), now, pending_);
            if (pending_) {
                // At most one picture a refresh, on ticks that follow the
                // screen's own phase (a late wake pushing every later
                // picture back held a loaded machine to 48-58 pictures a
                // second at 60; ticks of a phase of our own held each
                // frame up to a refresh).
                auto ready_at = ticks_.ready_at(now);
                if (now >= ready_at) {
                    pending_ = false;
                    ticks_.given(now);
                    still_.given(now);
                    return FrameWait::picture;
                }
                if (ready_at > deadline) {
                    if (auto w = poll_until(deadline); w != FrameWait::timed_out) return w;
                    return FrameWait::timed_out;
                }
                if (auto w = poll_until(ready_at); w == FrameWait::woken) return w;
                continue;
            }
            if (repeat) {
                // The unchanged picture again: not a change, so the ticks
                // that follow the screen's drawing are left as they are.
                still_.given(now);
                return FrameWait::picture;
            }
            if (now >= deadline) return FrameWait::timed_out;
            // With the cursor drawn, look at the pointer once a refresh.
            auto until = open_.cursor ? std::min(deadline, now + refresh) : deadline;
            until = still_.look_by(now, until);
            if (auto w = poll_until(until); w == FrameWait::woken) return w;
        }
    }

    base::Result<void> read(std::vector<std::uint8_t>& into, std::uint32_t& width, std::uint32_t& height) override {
        ::Display* d = dpy();
        if (geometry_dirty_) {
            auto m = find_primary_monitor(d, monitor_.device);
            if (!m) return base::fail(std::move(m.error()));
            monitor_ = std::move(*m);
            geometry_dirty_ = false;
        }
        if (!image_ || image_w_ != monitor_.width || image_h_ != monitor_.height) {
            if (auto r = make_image(); !r) return r;
        }
        // The cursor is asked for first; its answer comes in with the
        // picture's, so drawing it costs no round trip of its own.
        std::optional<xcb_xfixes_get_cursor_image_cookie_t> cursor;
        if (open_.cursor) cursor = xcb_xfixes_get_cursor_image(XGetXCBConnection(d));
        if (use_shm_) {
            if (auto r = read_shm_image(); !r) return r;
        } else {
            x11::ErrorTrap trap(d);
            bool ok = read_plain_image();
            if (auto r = trap.check_answered("XGetImage"); !r) return r;
            if (!ok) return base::fail("XGetImage failed");
        }
        // Its answer came before the picture's: no second round trip a
        // frame, which on a busy server cost milliseconds.
        CursorImage image(cursor ? xcb_xfixes_get_cursor_image_reply(XGetXCBConnection(d), *cursor, nullptr) : nullptr);
        width = monitor_.width;
        height = monitor_.height;
        if (auto r = x11::copy_opaque_bgra(*image_, into); !r) return r;
        if (image) draw_cursor(*image, into);
        return {};
    }

private:
    ::Display* dpy() const { return display_.get(); }

    base::Result<void> drain_events() {
        ::Display* d = dpy();
        if (display_.lost()) return base::fail("the X server connection is lost");
        bool changed = false;
        while (XPending(d) > 0) {
            XEvent e;
            XNextEvent(d, &e);
            if (e.type == damage_event_ + XDamageNotify) {
                changed = true;
            } else if (has_randr_ && e.type == randr_event_ + RRScreenChangeNotify) {
                XRRUpdateConfiguration(&e);
                geometry_dirty_ = true;
                changed = true;
                auto m = find_primary_monitor(d, monitor_.device);
                if (!m) closed_ = true;
            }
        }
        if (changed) {
            pending_ = true;
            ticks_.changed(Clock::now());
        }
        if (pending_) {
            x11::ErrorTrap trap(d);
            XDamageSubtract(d, damage_, None, None);
            XFlush(d);
        }
        if (display_.lost()) return base::fail("the X server connection is lost");
        return {};
    }

    // Sleeps until `until`, an X event or the wake descriptor. A busy
    // server's drawing that Xlib took in with the pointer's answer or the
    // flush, seen only when the poll timed out a refresh later, held the
    // picture past its tick, and the ticks then started again a frame late.
    FrameWait poll_until(Clock::time_point until) {
        return x11::wait_for_input(dpy(), open_.wake_fd, until) == x11::ConnectionWait::woken ? FrameWait::woken
                                                                                             : FrameWait::timed_out;
    }

    void note_pointer() {
        Window r = 0, child = 0;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned int mask = 0;
        if (!XQueryPointer(dpy(), root_, &r, &child, &rx, &ry, &wx, &wy, &mask)) return;
        if (pointer_ && (pointer_->first != rx || pointer_->second != ry)) {
            pending_ = true;
            ticks_.changed(Clock::now());
        }
        pointer_ = std::pair{rx, ry};
    }

    // The pointer's place, asked for once a refresh and read without
    // waiting for it.
    void look_at_pointer(std::chrono::microseconds refresh) {
        auto* c = XGetXCBConnection(dpy());
        if (auto reply = pointer_ask_.poll(c)) {
            if (*reply) {
                std::pair<int, int> at{(*reply)->root_x, (*reply)->root_y};
                if (pointer_ && *pointer_ != at) {
                    pending_ = true;
                    ticks_.changed(Clock::now());
                }
                pointer_ = at;
            }
        }
        auto now = Clock::now();
        if (pointer_ask_.open() || now < pointer_next_) return;
        pointer_ask_.ask(xcb_query_pointer(c, root_));
        // XFlush sends only what Xlib itself queued.
        xcb_flush(c);
        pointer_next_ = now + refresh;
    }

    void draw_cursor(const xcb_xfixes_get_cursor_image_reply_t& c, std::vector<std::uint8_t>& into) const {
        x11::blend_cursor(into, monitor_.width, monitor_.height, c.x - c.xhot - monitor_.x, c.y - c.yhot - monitor_.y,
                          c.width, c.height, xcb_xfixes_get_cursor_image_cursor_image(&c));
    }

    // The picture into the shared segment, its answer awaited without end
    // (a server that stopped holds the picture, which is not given until it
    // goes on) but told: past the deadline the display is said to have
    // stopped answering, and said again once it answers. A stop of the
    // capture ends the wait.
    base::Result<void> read_shm_image() {
        auto* c = XGetXCBConnection(dpy());
        XFlush(dpy());
        auto cookie = xcb_shm_get_image(c, root_, static_cast<std::int16_t>(monitor_.x),
                                        static_cast<std::int16_t>(monitor_.y), static_cast<std::uint16_t>(monitor_.width),
                                        static_cast<std::uint16_t>(monitor_.height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
                                        static_cast<xcb_shm_seg_t>(shm_.shmseg), 0);
        xcb_flush(c);
        const auto told_after = Clock::now() + x11::StillScreen::kAnswerWithin;
        bool told = false;
        void* reply = nullptr;
        xcb_generic_error_t* error = nullptr;
        while (!xcb_poll_for_reply(c, cookie.sequence, &reply, &error)) {
            if (xcb_connection_has_error(c)) return base::fail("the X server connection is lost");
            auto now = Clock::now();
            if (!told && now >= told_after) {
                told = true;
                still_.note_silence();
            }
            // Short sleeps: a reply that Xlib or XCB already took in shows
            // no input on the connection.
            auto until = told ? now + std::chrono::milliseconds(100) : std::min(told_after, now + std::chrono::milliseconds(100));
            pollfd fds[2] = {{ConnectionNumber(dpy()), POLLIN, 0}, {open_.wake_fd, POLLIN, 0}};
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
            if (::poll(fds, open_.wake_fd >= 0 ? 2 : 1, static_cast<int>(std::max<long long>(left, 1))) > 0 &&
                open_.wake_fd >= 0 && (fds[1].revents & POLLIN)) {
                return base::fail("the capture was stopped while the display did not answer");
            }
        }
        if (told) still_.note_answer();
        std::unique_ptr<xcb_generic_error_t, FreeReply> failed(error);
        std::unique_ptr<xcb_shm_get_image_reply_t, FreeReply> got(static_cast<xcb_shm_get_image_reply_t*>(reply));
        if (failed) return base::fail(fmt::format("XShmGetImage failed (X error {})", failed->error_code));
        if (!got) return base::fail("the X server connection is lost");
        return {};
    }

    bool read_plain_image() {
        XImage* img = XGetSubImage(dpy(), root_, monitor_.x, monitor_.y, monitor_.width, monitor_.height, AllPlanes,
                                   ZPixmap, image_, 0, 0);
        return img != nullptr;
    }

    base::Result<void> make_image() {
        release_image();
        ::Display* d = dpy();
        int screen = DefaultScreen(d);
        Visual* visual = DefaultVisual(d, screen);
        unsigned depth = static_cast<unsigned>(DefaultDepth(d, screen));
        if (use_shm_) {
            image_ = XShmCreateImage(d, visual, depth, ZPixmap, nullptr, &shm_, monitor_.width, monitor_.height);
            if (!image_) return base::fail("XShmCreateImage failed");
            shm_.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image_->bytes_per_line) * image_->height,
                                IPC_CREAT | 0600);
            if (shm_.shmid < 0) return base::fail(base::last_os_error().context("shmget"));
            shm_.shmaddr = image_->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
            shmctl(shm_.shmid, IPC_RMID, nullptr);  // gone once both sides detach
            if (shm_.shmaddr == reinterpret_cast<char*>(-1)) {
                shm_.shmaddr = image_->data = nullptr;
                return base::fail(base::last_os_error().context("shmat"));
            }
            shm_.readOnly = False;
            x11::ErrorTrap trap(d);
            XShmAttach(d, &shm_);
            if (auto r = trap.check("XShmAttach"); !r) {
                // A server that cannot reach our memory (another host): plain reads.
                shmdt(shm_.shmaddr);
                shm_.shmaddr = image_->data = nullptr;
                XDestroyImage(image_);
                image_ = nullptr;
                use_shm_ = false;
                return make_image();
            }
            attached_ = true;
        } else {
            image_ = XGetImage(d, root_, monitor_.x, monitor_.y, monitor_.width, monitor_.height, AllPlanes, ZPixmap);
            if (!image_) return base::fail("XGetImage failed");
        }
        image_w_ = monitor_.width;
        image_h_ = monitor_.height;
        return {};
    }

    void release_image() {
        if (!image_) return;
        if (attached_ && !display_.lost()) {
            XShmDetach(dpy(), &shm_);
            XSync(dpy(), False);
        }
        attached_ = false;
        if (shm_.shmaddr) shmdt(shm_.shmaddr);
        shm_.shmaddr = nullptr;
        image_->data = use_shm_ ? nullptr : image_->data;
        XDestroyImage(image_);
        image_ = nullptr;
    }

    x11::Display display_;
    MonitorOpen open_;
    MonitorDescription monitor_;
    Window root_ = 0;
    Damage damage_ = 0;
    int damage_event_ = 0;
    int randr_event_ = 0;
    bool has_randr_ = false;
    bool use_shm_ = false;
    bool attached_ = false;
    XShmSegmentInfo shm_{};
    XImage* image_ = nullptr;
    std::uint32_t image_w_ = 0;
    std::uint32_t image_h_ = 0;
    bool pending_ = true;  // the first wait gives the picture at once
    bool geometry_dirty_ = false;
    bool closed_ = false;
    x11::RefreshTicks ticks_{std::chrono::microseconds(1'000'000 / kDefaultRefreshHz)};
    std::optional<std::pair<int, int>> pointer_;
    x11::OpenQuestion<xcb_query_pointer_cookie_t, xcb_query_pointer_reply_t> pointer_ask_;
    Clock::time_point pointer_next_{};
    x11::StillLook still_{kTarget};
};

}  // namespace

base::Result<std::unique_ptr<MonitorSource>> open_x11_monitor(const MonitorOpen& open) {
    auto display = x11::Display::open(open.display);
    if (!display) return std::unexpected(display.error());
    auto source = std::make_unique<X11MonitorSource>(std::move(*display), open);
    if (auto r = source->init(); !r) return std::unexpected(r.error());
    return std::unique_ptr<MonitorSource>(std::move(source));
}

}  // namespace halvern::platform
