// The owner's hotkeys over X11: key grabs on the root window of a
// connection of the hotkey thread's own, its posted messages on an eventfd
// and its timer on a timerfd, all three polled together.

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <atomic>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "platform/hotkeys.hpp"
#include "platform/linux/errno_text.hpp"
#include "platform/linux/x11_display.hpp"

namespace halvern::platform::hotkeys {

namespace {

// The keysym a Windows virtual key stands for on an unshifted key.
std::optional<KeySym> keysym_of_virtual_key(std::uint16_t vk) {
    if (vk >= 0x30 && vk <= 0x39) return XK_0 + (vk - 0x30);
    if (vk >= 0x41 && vk <= 0x5A) return XK_a + (vk - 0x41);
    if (vk >= 0x70 && vk <= 0x87) return XK_F1 + (vk - 0x70);
    if (vk >= 0x60 && vk <= 0x69) return XK_KP_0 + (vk - 0x60);
    switch (vk) {
        case 0x08: return XK_BackSpace;
        case 0x09: return XK_Tab;
        case 0x0D: return XK_Return;
        case 0x13: return XK_Pause;
        case 0x1B: return XK_Escape;
        case 0x20: return XK_space;
        case 0x21: return XK_Prior;
        case 0x22: return XK_Next;
        case 0x23: return XK_End;
        case 0x24: return XK_Home;
        case 0x25: return XK_Left;
        case 0x26: return XK_Up;
        case 0x27: return XK_Right;
        case 0x28: return XK_Down;
        case 0x2C: return XK_Print;
        case 0x2D: return XK_Insert;
        case 0x2E: return XK_Delete;
        case 0x6A: return XK_KP_Multiply;
        case 0x6B: return XK_KP_Add;
        case 0x6D: return XK_KP_Subtract;
        case 0x6E: return XK_KP_Decimal;
        case 0x6F: return XK_KP_Divide;
        case 0xBA: return XK_semicolon;
        case 0xBB: return XK_equal;
        case 0xBC: return XK_comma;
        case 0xBD: return XK_minus;
        case 0xBE: return XK_period;
        case 0xBF: return XK_slash;
        case 0xC0: return XK_grave;
        case 0xDB: return XK_bracketleft;
        case 0xDC: return XK_backslash;
        case 0xDD: return XK_bracketright;
        case 0xDE: return XK_apostrophe;
        default: return std::nullopt;
    }
}

unsigned x_modifiers(std::uint32_t bits) {
    unsigned m = 0;
    if (bits & kModAlt) m |= Mod1Mask;
    if (bits & kModControl) m |= ControlMask;
    if (bits & kModShift) m |= ShiftMask;
    if (bits & kModWin) m |= Mod4Mask;
    return m;
}

struct EventFdPosts final : PostTarget {
    int fd = -1;
    std::atomic<bool> quit{false};
    void post(PostKind kind) override {
        if (kind == PostKind::Quit) quit = true;
        const std::uint64_t one = 1;
        (void)!::write(fd, &one, sizeof one);
    }
};

struct Grab {
    int keycode = 0;
    unsigned modifiers = 0;
    bool no_repeat = false;
};

class X11Queue final : public HotkeyQueue {
public:
    X11Queue(x11::Display display, int posted, int timer)
        : display_(std::move(display)), posts_(std::make_shared<EventFdPosts>()), timer_fd_(timer) {
        posts_->fd = posted;
        id_ = file_post_target(posts_);
        ::Display* dpy = display_.get();
        Bool supported = False;
        XkbSetDetectableAutoRepeat(dpy, True, &supported);
        num_lock_ = num_lock_mask(dpy);
        XFlush(dpy);
    }
    ~X11Queue() override {
        unfile_post_target(id_);
        ::Display* dpy = display_.get();
        if (!display_.lost()) {
            for (const auto& [id, grab] : grabs_) ungrab(dpy, grab);
            XFlush(dpy);
        }
        ::close(posts_->fd);
        ::close(timer_fd_);
    }

    std::uint32_t thread_id() const override { return id_; }

    std::expected<void, SystemError> register_hotkey(std::uint32_t id, std::uint32_t modifiers,
                                                     std::uint16_t vk) override {
        if (grabs_.contains(id)) return std::unexpected(SystemError{kErrorHotkeyAlreadyRegistered, "the id is taken"});
        // A call on a lost server's connection would fail inside Xlib itself.
        if (display_.lost()) return std::unexpected(SystemError{0, "XGrabKey: the X server connection is lost"});
        ::Display* dpy = display_.get();
        auto sym = keysym_of_virtual_key(vk);
        int keycode = sym ? keycode_in_group(dpy, *sym) : 0;
        if (keycode == 0) {
            // ERROR_INVALID_PARAMETER: no key of the keyboard carries it.
            return std::unexpected(SystemError{87, fmt::format("no key carries virtual key 0x{:02X}", vk)});
        }
        Grab grab{keycode, x_modifiers(modifiers), (modifiers & kModNoRepeat) != 0};
        x11::ErrorTrap trap(dpy);
        for (unsigned extra : variants()) {
            XGrabKey(dpy, keycode, grab.modifiers | extra, DefaultRootWindow(dpy), False, GrabModeAsync,
                     GrabModeAsync);
        }
        if (auto checked = trap.check("XGrabKey"); !checked) {
            ungrab(dpy, grab);
            XSync(dpy, False);
            if (x11::trapped_error_code() == BadAccess) {
                return std::unexpected(SystemError{kErrorHotkeyAlreadyRegistered,
                                                   "another client grabs this key (BadAccess)"});
            }
            return std::unexpected(SystemError{0, checked.error().display()});
        }
        grabs_[id] = grab;
        return {};
    }

    std::expected<void, SystemError> unregister_hotkey(std::uint32_t id) override {
        auto it = grabs_.find(id);
        if (it == grabs_.end()) return std::unexpected(SystemError{1419, "the hotkey is not registered"});
        ::Display* dpy = display_.get();
        // A lost server holds no grab; a call on its connection would fail
        // inside Xlib itself.
        if (display_.lost()) {
            grabs_.erase(it);
            return std::unexpected(SystemError{0, "XUngrabKey: the X server connection is lost"});
        }
        x11::ErrorTrap trap(dpy);
        ungrab(dpy, it->second);
        grabs_.erase(it);
        if (auto checked = trap.check("XUngrabKey"); !checked) {
            return std::unexpected(SystemError{0, checked.error().display()});
        }
        return {};
    }

    std::expected<std::uint32_t, SystemError> set_timer(std::chrono::milliseconds period) override {
        itimerspec spec{};
        spec.it_value.tv_sec = static_cast<time_t>(period.count() / 1000);
        spec.it_value.tv_nsec = static_cast<long>((period.count() % 1000) * 1'000'000);
        spec.it_interval = spec.it_value;
        if (::timerfd_settime(timer_fd_, 0, &spec, nullptr) != 0) {
            const int e = errno;
            return std::unexpected(SystemError{static_cast<std::uint32_t>(e), errno_text(e)});
        }
        timer_id_ = next_timer_++;
        return timer_id_;
    }

    std::expected<void, SystemError> kill_timer(std::uint32_t id) override {
        if (id != timer_id_ || id == 0) return std::unexpected(SystemError{0, "no such timer"});
        timer_id_ = 0;
        itimerspec off{};
        if (::timerfd_settime(timer_fd_, 0, &off, nullptr) != 0) {
            const int e = errno;
            return std::unexpected(SystemError{static_cast<std::uint32_t>(e), errno_text(e)});
        }
        return {};
    }

    QueueMessage get() override {
        ::Display* dpy = display_.get();
        for (;;) {
            if (auto m = next_x_event(dpy)) return *m;
            if (display_.lost()) return {QueueMessage::Kind::Failure, 0, "the X server connection is lost"};
            std::array<pollfd, 3> fds{{{ConnectionNumber(dpy), POLLIN, 0},
                                       {posts_->fd, POLLIN, 0},
                                       {timer_fd_, POLLIN, 0}}};
            if (::poll(fds.data(), fds.size(), -1) < 0) {
                const int e = errno;
                if (e == EINTR) continue;
                return {QueueMessage::Kind::Failure, 0, errno_text(e)};
            }
            if (fds[1].revents & POLLIN) {
                std::uint64_t count = 0;
                if (::read(posts_->fd, &count, sizeof count) == sizeof count) {
                    // Each post is one message; the eventfd counts them.
                    pending_posts_ += count;
                }
            }
            if (pending_posts_ > 0) {
                --pending_posts_;
                if (posts_->quit) return {QueueMessage::Kind::Quit, 0, {}};
                return {QueueMessage::Kind::Apply, 0, {}};
            }
            if (fds[2].revents & POLLIN) {
                std::uint64_t expiries = 0;
                if (::read(timer_fd_, &expiries, sizeof expiries) == sizeof expiries && timer_id_ != 0) {
                    return {QueueMessage::Kind::Timer, timer_id_, {}};
                }
            }
            if (fds[0].revents & (POLLERR | POLLHUP)) {
                return {QueueMessage::Kind::Failure, 0, "the X server closed the connection"};
            }
        }
    }

private:
    std::array<unsigned, 4> variants() const {
        return {0u, static_cast<unsigned>(LockMask), num_lock_, num_lock_ | static_cast<unsigned>(LockMask)};
    }

    void ungrab(::Display* dpy, const Grab& grab) {
        for (unsigned extra : variants()) XUngrabKey(dpy, grab.keycode, grab.modifiers | extra, DefaultRootWindow(dpy));
    }

    static unsigned num_lock_mask(::Display* dpy) {
        unsigned mask = 0;
        XModifierKeymap* map = XGetModifierMapping(dpy);
        if (!map) return Mod2Mask;
        const KeyCode num = XKeysymToKeycode(dpy, XK_Num_Lock);
        for (int m = 0; m < 8 && num != 0; ++m) {
            for (int k = 0; k < map->max_keypermod; ++k) {
                if (map->modifiermap[m * map->max_keypermod + k] == num) mask |= 1u << m;
            }
        }
        XFreeModifiermap(map);
        return mask ? mask : Mod2Mask;
    }

    // The key that carries `sym` in the current group; 0 when none does.
    static int keycode_in_group(::Display* dpy, KeySym sym) {
        XkbStateRec state{};
        unsigned group = 0;
        if (XkbGetState(dpy, XkbUseCoreKbd, &state) == Success) group = state.group;
        int lo = 0, hi = 0;
        XDisplayKeycodes(dpy, &lo, &hi);
        for (unsigned g : {group, 0u}) {
            for (int kc = lo; kc <= hi; ++kc) {
                if (XkbKeycodeToKeysym(dpy, static_cast<KeyCode>(kc), static_cast<int>(g), 0) == sym) return kc;
            }
        }
        return 0;
    }

    // A key press of a grab, or none once the X queue is empty.
    std::optional<QueueMessage> next_x_event(::Display* dpy) {
        while (XPending(dpy) > 0) {
            XEvent ev;
            XNextEvent(dpy, &ev);
            if (ev.type == KeyRelease) {
                down_.erase(static_cast<int>(ev.xkey.keycode));
                continue;
            }
            if (ev.type != KeyPress) continue;
            const int kc = static_cast<int>(ev.xkey.keycode);
            const unsigned mods = ev.xkey.state & ~(LockMask | num_lock_) &
                                  (ShiftMask | ControlMask | Mod1Mask | Mod4Mask);
            for (const auto& [id, grab] : grabs_) {
                if (grab.keycode != kc || grab.modifiers != mods) continue;
                // With detectable repeat a held key sends presses only: a
                // press while it is down is a repeat.
                const bool repeat = !down_.insert(kc).second;
                if (repeat && grab.no_repeat) break;
                return QueueMessage{QueueMessage::Kind::Hotkey, id, {}};
            }
        }
        return std::nullopt;
    }

    x11::Display display_;
    std::shared_ptr<EventFdPosts> posts_;
    int timer_fd_;
    std::uint32_t id_ = 0;
    unsigned num_lock_ = Mod2Mask;
    std::map<std::uint32_t, Grab> grabs_;
    std::set<int> down_;
    std::uint32_t timer_id_ = 0;
    std::uint32_t next_timer_ = 1;
    std::uint64_t pending_posts_ = 0;
};

}  // namespace

base::Result<std::unique_ptr<HotkeyQueue>> open_x11_hotkey_queue(const std::string& display) {
    auto opened = x11::Display::open(display);
    if (!opened) return std::unexpected(opened.error());
    const int posted = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (posted < 0) return base::fail(fmt::format("eventfd: {}", errno_text(errno)));
    const int timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (timer < 0) {
        const int e = errno;
        ::close(posted);
        return base::fail(fmt::format("timerfd_create: {}", errno_text(e)));
    }
    return std::unique_ptr<HotkeyQueue>(std::make_unique<X11Queue>(std::move(*opened), posted, timer));
}

}  // namespace halvern::platform::hotkeys
