// A test scene for the shared screen: one X11 window that fills the display
// and moves a bar across it every frame, paints the wall clock's
// milliseconds as a row of large black and white blocks (big enough to
// survive compression; read back by the glass-to-glass measurement), and,
// with --log-input, writes every key, button and pointer move it receives as
// a JSON line, so a test can see what the viewer's input did on the PC
// (pointer moves with the wall clock's microseconds at their arrival). A
// key the server repeats while it is held comes as more presses and one
// release (detectable auto-repeat), so a key's release line is the key
// let go, not a repeat.
// With --noise PERCENT that share of the ground (from its top) is fresh
// random blocks every frame, a picture no encoder can predict, so the sender
// needs much of the rate it is given (a calm scene needs some 150 kbit/s and
// leaves a shaped link idle).
//
// usage: halvern_e2e_scene [--fps N] [--log-input] [--noise PERCENT]

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The clock's row: a white start block, then 32 bits of the wall clock's
// milliseconds, most significant first, each block kBlock pixels square.
constexpr int kBlock = 24;
constexpr int kBits = 32;
// The noise ground: blocks this many pixels square in kNoiseLevels greys.
constexpr int kNoiseBlock = 16;
constexpr int kNoiseLevels = 16;

std::uint64_t wall_ms() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

std::string json_text(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

void key_line(Display* dpy, XKeyEvent& e, bool down) {
    char text[16] = {};
    KeySym sym = NoSymbol;
    const int n = XLookupString(&e, text, sizeof text - 1, &sym, nullptr);
    const char* name = sym != NoSymbol ? XKeysymToString(sym) : nullptr;
    XkbStateRec state{};
    XkbGetState(dpy, XkbUseCoreKbd, &state);
    std::printf("{\"event\":\"key\",\"down\":%s,\"keycode\":%u,\"keysym\":%s,\"text\":%s,\"state\":%u,\"group\":%d}\n",
                down ? "true" : "false", e.keycode, json_text(name ? name : "").c_str(),
                json_text(std::string_view(text, n > 0 ? static_cast<std::size_t>(n) : 0)).c_str(), e.state,
                static_cast<int>(state.group));
}

}  // namespace

int main(int argc, char** argv) {
    int fps = 60;
    bool log_input = false;
    int noise_percent = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--fps" && i + 1 < argc) fps = std::max(1, std::atoi(argv[++i]));
        else if (a == "--log-input") log_input = true;
        else if (a == "--noise" && i + 1 < argc) noise_percent = std::clamp(std::atoi(argv[++i]), 0, 100);
        else {
            std::fprintf(stderr, "usage: halvern_e2e_scene [--fps N] [--log-input] [--noise PERCENT]\n");
            return 2;
        }
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    Display* dpy = XOpenDisplay(nullptr);
    if (dpy == nullptr) {
        std::fprintf(stderr, "halvern_e2e_scene: no display\n");
        return 1;
    }
    if (log_input) XkbSetDetectableAutoRepeat(dpy, True, nullptr);
    const int screen = DefaultScreen(dpy);
    const int width = DisplayWidth(dpy, screen);
    const int height = DisplayHeight(dpy, screen);
    XSetWindowAttributes attrs{};
    attrs.background_pixel = BlackPixel(dpy, screen);
    attrs.event_mask = ExposureMask | StructureNotifyMask |
                       (log_input ? KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                                        PointerMotionMask
                                  : 0);
    const Window win = XCreateWindow(dpy, RootWindow(dpy, screen), 0, 0, static_cast<unsigned>(width),
                                     static_cast<unsigned>(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                                     CWBackPixel | CWEventMask, &attrs);
    XStoreName(dpy, win, "halvern test scene");
    XMapWindow(dpy, win);
    GC gc = XCreateGC(dpy, win, 0, nullptr);
    const unsigned long black = BlackPixel(dpy, screen), white = WhitePixel(dpy, screen);
    const unsigned long grey = 0x404040;

    // The noise ground's blocks, one list per grey, drawn one call a grey.
    std::vector<std::vector<XRectangle>> levels(kNoiseLevels);
    std::uint64_t seed = 0x9e3779b97f4a7c15ULL;
    auto noise_ground = [&] {
        for (auto& l : levels) l.clear();
        const int bottom = kBlock * 2 + (height - kBlock * 2) * noise_percent / 100;
        for (int y = kBlock * 2; y < bottom; y += kNoiseBlock) {
            for (int x = 0; x < width; x += kNoiseBlock) {
                seed ^= seed << 13;
                seed ^= seed >> 7;
                seed ^= seed << 17;
                levels[seed % kNoiseLevels].push_back(XRectangle{static_cast<short>(x), static_cast<short>(y),
                                                                 kNoiseBlock, kNoiseBlock});
            }
        }
        for (int l = 0; l < kNoiseLevels; ++l) {
            const unsigned long v = static_cast<unsigned long>(l * 255 / (kNoiseLevels - 1));
            XSetForeground(dpy, gc, (v << 16) | (v << 8) | v);
            XFillRectangles(dpy, win, gc, levels[static_cast<std::size_t>(l)].data(),
                            static_cast<int>(levels[static_cast<std::size_t>(l)].size()));
        }
    };

    // One frame: grey ground (its noise share), the moving bar, the clock's blocks.
    auto draw = [&](std::uint64_t frame) {
        const int bar_x = static_cast<int>((frame * 16) % static_cast<std::uint64_t>(width));
        XSetForeground(dpy, gc, grey);
        XFillRectangle(dpy, win, gc, 0, kBlock * 2, static_cast<unsigned>(width),
                       static_cast<unsigned>(height - kBlock * 2));
        if (noise_percent > 0) noise_ground();
        XSetForeground(dpy, gc, white);
        XFillRectangle(dpy, win, gc, bar_x, kBlock * 3, 64, static_cast<unsigned>(height - kBlock * 4));
        const auto ms = static_cast<std::uint32_t>(wall_ms());
        XFillRectangle(dpy, win, gc, 0, 0, kBlock, kBlock * 2);
        for (int b = 0; b < kBits; ++b) {
            XSetForeground(dpy, gc, (ms >> (kBits - 1 - b)) & 1U ? white : black);
            XFillRectangle(dpy, win, gc, kBlock * (b + 1), 0, kBlock, kBlock * 2);
        }
        XFlush(dpy);
    };
    bool mapped = false;
    std::uint64_t frame = 0;
    const auto period = std::chrono::microseconds(1'000'000 / fps);
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        while (XPending(dpy) > 0) {
            XEvent e;
            XNextEvent(dpy, &e);
            switch (e.type) {
                case MapNotify:
                    if (!mapped) {
                        mapped = true;
                        XSetInputFocus(dpy, win, RevertToParent, CurrentTime);
                        std::printf("{\"event\":\"ready\",\"window\":%lu,\"width\":%d,\"height\":%d}\n", win, width,
                                    height);
                    }
                    break;
                case KeyPress: key_line(dpy, e.xkey, true); break;
                case KeyRelease: key_line(dpy, e.xkey, false); break;
                case ButtonPress:
                case ButtonRelease:
                    std::printf("{\"event\":\"button\",\"down\":%s,\"button\":%u,\"x\":%d,\"y\":%d}\n",
                                e.type == ButtonPress ? "true" : "false", e.xbutton.button, e.xbutton.x, e.xbutton.y);
                    break;
                case MotionNotify:
                    // With the wall clock's microseconds, for the input latency the page measures,
                    // and the server's own time of the event (its monotonic milliseconds), which
                    // tells the server's part from the scene's.
                    std::printf("{\"event\":\"motion\",\"x\":%d,\"y\":%d,\"t_us\":%lld,\"server_ms\":%lu}\n",
                                e.xmotion.x, e.xmotion.y,
                                static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                           std::chrono::system_clock::now().time_since_epoch())
                                                           .count()),
                                static_cast<unsigned long>(e.xmotion.time));
                    break;
                default: break;
            }
            // A flood of input (a long typing job) must not stop the
            // picture: a frame that is due is drawn first.
            if (std::chrono::steady_clock::now() >= next) break;
        }
        auto now = std::chrono::steady_clock::now();
        if (now >= next) {
            draw(frame++);
            next += period;
            if (next < now) next = now + period;
        }
        const auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
        pollfd pfd{ConnectionNumber(dpy), POLLIN, 0};
        (void)poll(&pfd, 1, static_cast<int>(std::max<long long>(0, wait_ms)));
        if (pfd.revents & (POLLHUP | POLLERR)) break;
    }
    XCloseDisplay(dpy);
    return 0;
}
