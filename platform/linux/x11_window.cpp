#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <X11/Xlib-xcb.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <fmt/format.h>

#include "platform/linux/x11_display.hpp"
#include "platform/linux/x11_pixels.hpp"
#include "platform/linux/x11_still_look.hpp"
#include "platform/window_capture.hpp"

namespace halvern::platform {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view kWindowTarget = "halvern_platform::x11_window";

// An XShm image of one size for reads of one drawable.
class ShmImage {
public:
    ~ShmImage() { release(); }
    void bind(::Display* dpy) { dpy_ = dpy; }

    base::Result<XImage*> sized(Visual* visual, unsigned depth, std::uint32_t w, std::uint32_t h) {
        if (image_ && w_ == w && h_ == h && depth_ == depth) return image_;
        release();
        image_ = XShmCreateImage(dpy_, visual, depth, ZPixmap, nullptr, &shm_, w, h);
        if (!image_) return base::fail("XShmCreateImage failed");
        shm_.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image_->bytes_per_line) * image_->height,
                            IPC_CREAT | 0600);
        if (shm_.shmid < 0) return base::fail(base::last_os_error().context("shmget"));
        shm_.shmaddr = image_->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
        shmctl(shm_.shmid, IPC_RMID, nullptr);
        if (shm_.shmaddr == reinterpret_cast<char*>(-1)) {
            shm_.shmaddr = image_->data = nullptr;
            return base::fail(base::last_os_error().context("shmat"));
        }
        shm_.readOnly = False;
        x11::ErrorTrap trap(dpy_);
        XShmAttach(dpy_, &shm_);
        if (auto r = trap.check("XShmAttach"); !r) return std::unexpected(r.error());
        attached_ = true;
        w_ = w;
        h_ = h;
        depth_ = depth;
        return image_;
    }

    void release() {
        if (!image_) return;
        if (attached_ && !x11::connection_lost(dpy_)) {
            XShmDetach(dpy_, &shm_);
            XSync(dpy_, False);
        }
        attached_ = false;
        if (shm_.shmaddr) shmdt(shm_.shmaddr);
        shm_.shmaddr = nullptr;
        image_->data = nullptr;
        XDestroyImage(image_);
        image_ = nullptr;
    }

private:
    ::Display* dpy_ = nullptr;
    XShmSegmentInfo shm_{};
    XImage* image_ = nullptr;
    bool attached_ = false;
    std::uint32_t w_ = 0, h_ = 0;
    unsigned depth_ = 0;
};

class X11WindowSource final : public WindowSource {
public:
    X11WindowSource(x11::Display display, WindowOpen open) : display_(std::move(display)), open_(std::move(open)) {
        image_.bind(dpy());
        retained_image_.bind(dpy());
    }

    ~X11WindowSource() override {
        image_.release();
        retained_image_.release();
        if (display_.lost()) return;
        x11::ErrorTrap trap(dpy());
        if (damage_) XDamageDestroy(dpy(), damage_);
        if (pixmap_) XFreePixmap(dpy(), pixmap_);
        if (retained_) XFreePixmap(dpy(), retained_);
        if (gc_) XFreeGC(dpy(), gc_);
        if (redirected_) XCompositeUnredirectWindow(dpy(), frame_, CompositeRedirectAutomatic);
        (void)trap.check("release the window capture");
    }

    // The counterpart of making the capture item for the window.
    base::Result<void> init() {
        ::Display* d = dpy();
        int ev = 0, err = 0;
        if (!XCompositeQueryExtension(d, &ev, &err)) return base::fail("the X server has no Composite");
        if (!XDamageQueryExtension(d, &damage_event_, &err)) return base::fail("the X server has no XDamage");
        if (!XShmQueryExtension(d)) return base::fail("the X server has no XShm");
        root_ = DefaultRootWindow(d);
        auto window_failure = [](base::Error e) { return base::fail(std::move(e).context(std::string(kWindowItemContext))); };
        x11::ErrorTrap trap(d);
        // The frame: the client's ancestor that is a child of the root.
        Window w = open_.window;
        for (int depth = 0; depth < 64; ++depth) {
            Window r = 0, parent = 0, *children = nullptr;
            unsigned n = 0;
            if (!XQueryTree(d, w, &r, &parent, &children, &n)) break;
            if (children) XFree(children);
            if (parent == root_ || parent == 0) break;
            w = parent;
        }
        if (auto r = trap.check("XQueryTree"); !r) return window_failure(r.error());
        frame_ = w;
        XWindowAttributes a{};
        Status exists = XGetWindowAttributes(d, frame_, &a);
        if (auto r = trap.check("XGetWindowAttributes"); !r) return window_failure(r.error());
        if (!exists) return window_failure(base::Error("XGetWindowAttributes: the window is gone"));
        visual_ = a.visual;
        depth_ = static_cast<unsigned>(a.depth);
        if (!visual_ || visual_->red_mask == 0) visual_ = DefaultVisual(d, DefaultScreen(d));
        XSelectInput(d, frame_, StructureNotifyMask);
        if (open_.window != frame_) XSelectInput(d, open_.window, StructureNotifyMask);
        XCompositeRedirectWindow(d, frame_, CompositeRedirectAutomatic);
        redirected_ = true;
        damage_ = XDamageCreate(d, frame_, XDamageReportNonEmpty);
        if (auto r = trap.check("XCompositeRedirectWindow"); !r) return window_failure(r.error());
        if (auto r = name_pixmap(); !r) return window_failure(r.error());
        return {};
    }

    base::Result<FrameWait> wait(std::chrono::milliseconds max_wait) override {
        const auto deadline = Clock::now() + max_wait;
        for (;;) {
            if (auto r = drain_events(); !r) return std::unexpected(r.error());
            if (closed_) return FrameWait::closed;
            auto now = Clock::now();
            // A window that does not redraw gets no damage, and neither does
            // one on a server that stopped: the look tells the two apart and
            // gives the unchanged picture again while the server answers.
            const bool repeat = still_.look(XGetXCBConnection(dpy()), now, pending_);
            if (pending_ || (repeat && pixmap_)) {
                pending_ = false;
                still_.given(now);
                return FrameWait::picture;
            }
            // An unmapped window has no picture to give again: the server
            // is looked at a period on all the same.
            if (repeat) still_.given(now);
            if (now >= deadline) return FrameWait::timed_out;
            // Damage that Xlib took in while flushing is in its queue, not on
            // the socket: the wait counts it rather than sleeping on it.
            if (x11::wait_for_input(dpy(), open_.wake_fd, still_.look_by(now, deadline)) == x11::ConnectionWait::woken) {
                return FrameWait::woken;
            }
        }
    }

    base::Result<std::pair<std::uint32_t, std::uint32_t>> picture_size() override {
        if (!pixmap_) return base::fail("the window shows no picture (unmapped)");
        return std::pair{pixmap_w_, pixmap_h_};
    }

    base::Result<WindowRects> rects() override {
        ::Display* d = dpy();
        x11::ErrorTrap trap(d);
        auto on_root = [&](Window w) -> std::optional<WindowRect> {
            XWindowAttributes a{};
            if (!XGetWindowAttributes(d, w, &a)) return std::nullopt;
            int x = 0, y = 0;
            Window child = 0;
            XTranslateCoordinates(d, w, root_, 0, 0, &x, &y, &child);
            return WindowRect{x - a.border_width, y - a.border_width, x + a.width + a.border_width,
                              y + a.height + a.border_width};
        };
        auto frame = on_root(frame_);
        auto client = on_root(open_.window);
        if (auto r = trap.check("XGetWindowAttributes"); !r) return std::unexpected(r.error());
        if (!frame || !client) return base::fail("XGetWindowAttributes: the window is gone");
        WindowRects r;
        r.bounds = *frame;
        r.client = *client;
        if (open_.window == frame_) {
            // The border is not part of the client area.
            XWindowAttributes a{};
            XGetWindowAttributes(d, frame_, &a);
            r.client = {frame->left + a.border_width, frame->top + a.border_width,
                        frame->right - a.border_width, frame->bottom - a.border_width};
        }
        r.window_dpi = r.monitor_dpi = 96;
        return r;
    }

    base::Result<void> read(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h,
                            std::vector<std::uint8_t>& into) override {
        if (!pixmap_) return base::fail("the window shows no picture (unmapped)");
        return read_drawable(pixmap_, image_, x, y, w, h, into, "XShmGetImage");
    }

    base::Result<void> retain(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h) override {
        if (!pixmap_) return base::fail("the window shows no picture (unmapped)");
        ::Display* d = dpy();
        x11::ErrorTrap trap(d);
        if (!retained_ || retained_w_ != pixmap_w_ || retained_h_ != pixmap_h_) {
            drop_retained();
            retained_ = XCreatePixmap(d, root_, pixmap_w_, pixmap_h_, depth_);
            gc_ = XCreateGC(d, retained_, 0, nullptr);
            retained_w_ = pixmap_w_;
            retained_h_ = pixmap_h_;
        }
        XCopyArea(d, pixmap_, retained_, gc_, static_cast<int>(x), static_cast<int>(y), w, h, static_cast<int>(x),
                  static_cast<int>(y));
        return trap.check("XCopyArea");
    }

    base::Result<ReadPoll> read_retained(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h,
                                         std::vector<std::uint8_t>& into) override {
        if (!retained_) return base::fail("nothing is kept");
        // The server finishes the copy before it answers the read.
        if (auto r = read_drawable(retained_, retained_image_, x, y, w, h, into, "XShmGetImage (kept copy)"); !r) {
            return std::unexpected(r.error());
        }
        return ReadPoll::done;
    }

    void drop_retained() override {
        if (display_.lost()) return;
        if (gc_) XFreeGC(dpy(), gc_);
        if (retained_) XFreePixmap(dpy(), retained_);
        gc_ = nullptr;
        retained_ = 0;
    }

private:
    ::Display* dpy() const { return display_.get(); }

    base::Result<void> read_drawable(Drawable from, ShmImage& shm, std::uint32_t x, std::uint32_t y, std::uint32_t w,
                                     std::uint32_t h, std::vector<std::uint8_t>& into, const char* what) {
        if (static_cast<std::uint64_t>(x) + w > pixmap_w_ || static_cast<std::uint64_t>(y) + h > pixmap_h_ || !w || !h) {
            return base::fail(fmt::format("the rectangle {}x{}+{}+{} is not inside the {}x{} picture", w, h, x, y,
                                          pixmap_w_, pixmap_h_));
        }
        auto image = shm.sized(visual_, depth_, w, h);
        if (!image) return std::unexpected(image.error());
        x11::ErrorTrap trap(dpy());
        Bool ok = XShmGetImage(dpy(), from, *image, static_cast<int>(x), static_cast<int>(y), AllPlanes);
        if (auto r = trap.check(what); !r) return r;
        if (!ok) return base::fail(fmt::format("{} failed", what));
        // A pixmap has no visual: the reply leaves the masks empty.
        (*image)->red_mask = visual_->red_mask;
        (*image)->green_mask = visual_->green_mask;
        (*image)->blue_mask = visual_->blue_mask;
        return x11::copy_opaque_bgra(**image, into);
    }

    base::Result<void> name_pixmap() {
        ::Display* d = dpy();
        x11::ErrorTrap trap(d);
        if (pixmap_) XFreePixmap(d, pixmap_);
        pixmap_ = 0;
        XWindowAttributes a{};
        if (!XGetWindowAttributes(d, frame_, &a)) return base::fail("XGetWindowAttributes: the window is gone");
        if (a.map_state != IsViewable) return trap.check("XGetWindowAttributes");  // no picture while unmapped
        Pixmap p = XCompositeNameWindowPixmap(d, frame_);
        if (auto r = trap.check("XCompositeNameWindowPixmap"); !r) return r;
        pixmap_ = p;
        pixmap_w_ = static_cast<std::uint32_t>(a.width + 2 * a.border_width);
        pixmap_h_ = static_cast<std::uint32_t>(a.height + 2 * a.border_width);
        return {};
    }

    base::Result<void> drain_events() {
        ::Display* d = dpy();
        if (display_.lost()) return base::fail("the X server connection is lost");
        bool rename = false;
        while (XPending(d) > 0) {
            XEvent e;
            XNextEvent(d, &e);
            if (e.type == damage_event_ + XDamageNotify) {
                pending_ = true;
            } else if (e.type == DestroyNotify) {
                closed_ = true;
            } else if (e.type == ConfigureNotify || e.type == MapNotify) {
                rename = true;
                pending_ = true;
            } else if (e.type == UnmapNotify && e.xunmap.window == frame_) {
                rename = true;
            }
        }
        if (pending_ && damage_ && !closed_) {
            x11::ErrorTrap trap(d);
            XDamageSubtract(d, damage_, None, None);
            (void)trap.check("XDamageSubtract");
        }
        if (rename && !closed_) {
            if (auto r = name_pixmap(); !r) closed_ = true;
        }
        if (display_.lost()) return base::fail("the X server connection is lost");
        return {};
    }

    x11::Display display_;
    WindowOpen open_;
    Window root_ = 0;
    Window frame_ = 0;
    Visual* visual_ = nullptr;
    unsigned depth_ = 24;
    bool redirected_ = false;
    Damage damage_ = 0;
    int damage_event_ = 0;
    Pixmap pixmap_ = 0;
    std::uint32_t pixmap_w_ = 0, pixmap_h_ = 0;
    Pixmap retained_ = 0;
    std::uint32_t retained_w_ = 0, retained_h_ = 0;
    GC gc_ = nullptr;
    ShmImage image_;
    ShmImage retained_image_;
    bool pending_ = true;
    bool closed_ = false;
    x11::StillLook still_{kWindowTarget};
};

}  // namespace

base::Result<std::unique_ptr<WindowSource>> open_x11_window(const WindowOpen& open) {
    auto display = x11::Display::open(open.display);
    if (!display) return std::unexpected(display.error());
    auto source = std::make_unique<X11WindowSource>(std::move(*display), open);
    if (auto r = source->init(); !r) return std::unexpected(std::move(r.error()));
    return std::unique_ptr<WindowSource>(std::move(source));
}

}  // namespace halvern::platform

namespace halvern::platform {

WindowStartProbe probe_x11_window_start(const std::string& display, WindowId window) {
    WindowStartProbe p;
    auto fail = [&](std::string step, std::string error) {
        p.failed_step = std::move(step);
        p.error = std::move(error);
        return p;
    };
    auto d = x11::Display::open(display);
    if (!d) return fail("D3D11CreateDevice", d.error().display());
    ::Display* dpy = d->get();
    p.steps_ok.push_back("D3D11CreateDevice");
    x11::ErrorTrap trap(dpy);
    XWindowAttributes a{};
    Status exists = XGetWindowAttributes(dpy, window, &a);
    if (auto r = trap.check("XGetWindowAttributes"); !r || !exists) {
        return fail("CreateForWindow", r ? "the window is gone" : r.error().display());
    }
    p.steps_ok.push_back("CreateForWindow");
    int ev = 0, err = 0, major = 0, minor = 0;
    bool composite = XCompositeQueryExtension(dpy, &ev, &err) && XCompositeQueryVersion(dpy, &major, &minor) &&
                     (major > 0 || minor >= 2);
    bool damage = XDamageQueryExtension(dpy, &ev, &err);
    if (!composite || !damage) {
        return fail("WGC supported", fmt::format("UniversalApiContract 8: {}, IsSupported: {}", composite, damage));
    }
    p.steps_ok.push_back("IsSupported");
    p.steps_ok.push_back("IsPropertyPresent (present: IsCursorCaptureEnabled, IsBorderRequired, IncludeSecondaryWindows)");
    if (!XShmQueryExtension(dpy)) return fail("CreateDirect3D11DeviceFromDXGIDevice", "the X server has no XShm");
    p.steps_ok.push_back("CreateDirect3D11DeviceFromDXGIDevice");
    p.steps_ok.push_back(fmt::format("Size ({}x{})", a.width, a.height));
    XCompositeRedirectWindow(dpy, window, CompositeRedirectAutomatic);
    Pixmap pixmap = XCompositeNameWindowPixmap(dpy, window);
    if (auto r = trap.check("XCompositeNameWindowPixmap"); !r) {
        return fail("Direct3D11CaptureFramePool::CreateFreeThreaded", r.error().display());
    }
    p.steps_ok.push_back("CreateFreeThreaded");
    Damage damage_handle = XDamageCreate(dpy, window, XDamageReportNonEmpty);
    if (auto r = trap.check("XDamageCreate"); !r) return fail("CreateCaptureSession", r.error().display());
    p.steps_ok.push_back("CreateCaptureSession");
    XSelectInput(dpy, window, StructureNotifyMask);
    p.steps_ok.push_back("Closed");
    p.steps_ok.push_back("FrameArrived");
    p.steps_ok.push_back("IsCursorCaptureEnabled = true");
    p.steps_ok.push_back("IsBorderRequired = false");
    p.steps_ok.push_back("IncludeSecondaryWindows = false");
    XImage* img = XGetImage(dpy, pixmap, 0, 0, 1, 1, AllPlanes, ZPixmap);
    auto started = trap.check("XGetImage");
    if (img) XDestroyImage(img);
    bool ok = started && img;
    if (ok) p.steps_ok.push_back("StartCapture");
    // Close what exists.
    XDamageDestroy(dpy, damage_handle);
    if (auto r = trap.check("XDamageDestroy"); !r) p.close_failures.push_back("RemoveFrameArrived: " + r.error().display());
    XFreePixmap(dpy, pixmap);
    if (auto r = trap.check("XFreePixmap"); !r) {
        p.close_failures.push_back("Direct3D11CaptureFramePool::Close: " + r.error().display());
    }
    XCompositeUnredirectWindow(dpy, window, CompositeRedirectAutomatic);
    if (auto r = trap.check("XCompositeUnredirectWindow"); !r) {
        p.close_failures.push_back("GraphicsCaptureSession::Close: " + r.error().display());
    }
    XSelectInput(dpy, window, NoEventMask);
    if (auto r = trap.check("XSelectInput"); !r) p.close_failures.push_back("RemoveClosed: " + r.error().display());
    if (!ok) return fail("StartCapture", started ? "XGetImage gave no picture" : started.error().display());
    return p;
}

}  // namespace halvern::platform
