#include <gtest/gtest.h>

#include <functional>
#include <future>

#include "base/log/capture_sink.hpp"
#include "base/testing/eventually.hpp"

#include "platform/linux/x11_display.hpp"
#include "platform/screen_capture.hpp"
#include "platform/testing/xvfb.hpp"
#include "platform/tests/still_display.hpp"

// Xlib's macros (None, Bool) come after every other header.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace halvern::platform {
namespace {

class X11Monitor : public ::testing::Test {
protected:
    // One server for the suite: starting Xvfb takes most of a second.
    static void SetUpTestSuite() { shared_ = Xvfb::start().release(); }
    static void TearDownTestSuite() {
        delete shared_;
        shared_ = nullptr;
    }

    void SetUp() override {
        if (!shared_) GTEST_SKIP() << "Xvfb is not available";
        server_ = shared_;
        dpy_ = XOpenDisplay(server_->display().c_str());
        ASSERT_NE(dpy_, nullptr);
    }
    void TearDown() override {
        if (!dpy_) return;
        // Leave the shared screen empty for the next test.
        Window root = 0, parent = 0, *children = nullptr;
        unsigned n = 0;
        if (XQueryTree(dpy_, DefaultRootWindow(dpy_), &root, &parent, &children, &n)) {
            for (unsigned i = 0; i < n; ++i) XDestroyWindow(dpy_, children[i]);
            if (children) XFree(children);
        }
        XCloseDisplay(dpy_);
    }

    // An unmanaged window of one colour (0xRRGGBB).
    Window draw_window(int x, int y, unsigned w, unsigned h, unsigned long rgb) {
        XSetWindowAttributes a{};
        a.override_redirect = True;
        a.background_pixel = rgb;
        Window win = XCreateWindow(dpy_, DefaultRootWindow(dpy_), x, y, w, h, 0, CopyFromParent, InputOutput,
                                   CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
        XMapWindow(dpy_, win);
        XSync(dpy_, False);
        return win;
    }

    std::unique_ptr<MonitorSource> open(bool cursor = false, int wake_fd = -1) {
        auto source = open_x11_monitor({cursor, wake_fd, server_->display()});
        EXPECT_TRUE(source) << (source ? "" : source.error().display());
        return source ? std::move(*source) : nullptr;
    }

    // The picture once it has changed, within a generous wait.
    std::vector<std::uint8_t> next_picture(MonitorSource& source, std::uint32_t& w, std::uint32_t& h) {
        auto waited = source.wait(std::chrono::seconds(10));
        EXPECT_TRUE(waited && *waited == FrameWait::picture);
        std::vector<std::uint8_t> pixels;
        auto r = source.read(pixels, w, h);
        EXPECT_TRUE(r) << (r ? "" : r.error().display());
        return pixels;
    }

    // A source on a server of its own, stopped (as a display that hangs)
    // once the source gave its first picture.
    std::pair<std::unique_ptr<Xvfb>, std::unique_ptr<MonitorSource>> stopped_after_a_picture(bool cursor) {
        auto server = Xvfb::start();
        if (!server) return {};
        auto source = open_x11_monitor({cursor, -1, server->display()});
        EXPECT_TRUE(source) << (source ? "" : source.error().display());
        if (!source) return {};
        std::uint32_t w = 0, h = 0;
        next_picture(**source, w, h);
        server->stop();
        return {std::move(server), std::move(*source)};
    }

    static inline Xvfb* shared_ = nullptr;
    Xvfb* server_ = nullptr;
    ::Display* dpy_ = nullptr;
};

std::array<std::uint8_t, 4> pixel(const std::vector<std::uint8_t>& p, std::uint32_t w, std::uint32_t x,
                                  std::uint32_t y) {
    const std::uint8_t* q = p.data() + (static_cast<std::size_t>(y) * w + x) * 4;
    return {q[0], q[1], q[2], q[3]};
}

TEST_F(X11Monitor, ReadsTheMonitorAtZeroAsOpaqueBgra) {
    draw_window(100, 200, 300, 150, 0x123456);
    auto source = open();
    ASSERT_TRUE(source);
    EXPECT_EQ(source->monitor().width, 1920u);
    EXPECT_EQ(source->monitor().height, 1080u);
    std::uint32_t w = 0, h = 0;
    auto p = next_picture(*source, w, h);
    ASSERT_EQ(w, 1920u);
    ASSERT_EQ(h, 1080u);
    ASSERT_EQ(p.size(), 1920u * 1080 * 4);
    using Px = std::array<std::uint8_t, 4>;
    EXPECT_EQ(pixel(p, w, 100, 200), (Px{0x56, 0x34, 0x12, 0xff}));
    EXPECT_EQ(pixel(p, w, 399, 349), (Px{0x56, 0x34, 0x12, 0xff}));
    EXPECT_EQ(pixel(p, w, 400, 349), (Px{0, 0, 0, 0xff}));
    EXPECT_EQ(pixel(p, w, 99, 200), (Px{0, 0, 0, 0xff}));
}

TEST_F(X11Monitor, AStillScreenGivesNothingUntilSomethingIsDrawn) {
    Window win = draw_window(0, 0, 64, 64, 0xff0000);
    auto source = open();
    ASSERT_TRUE(source);
    std::uint32_t w = 0, h = 0;
    next_picture(*source, w, h);
    auto still = source->wait(std::chrono::milliseconds(150));
    ASSERT_TRUE(still);
    EXPECT_EQ(*still, FrameWait::timed_out);

    GC gc = XCreateGC(dpy_, win, 0, nullptr);
    XSetForeground(dpy_, gc, 0x00ff00);
    XFillRectangle(dpy_, win, gc, 10, 10, 4, 4);
    XFreeGC(dpy_, gc);
    XSync(dpy_, False);
    auto p = next_picture(*source, w, h);
    using Px = std::array<std::uint8_t, 4>;
    EXPECT_EQ(pixel(p, w, 11, 11), (Px{0, 0xff, 0, 0xff}));
    EXPECT_EQ(pixel(p, w, 9, 9), (Px{0, 0, 0xff, 0xff}));
}

TEST_F(X11Monitor, APointerMoveCountsOnlyWithTheCursorDrawn) {
    for (bool cursor : {false, true}) {
        auto source = open(cursor);
        ASSERT_TRUE(source);
        std::uint32_t w = 0, h = 0;
        next_picture(*source, w, h);
        XWarpPointer(dpy_, None, DefaultRootWindow(dpy_), 0, 0, 0, 0, cursor ? 500 : 700, 500);
        XSync(dpy_, False);
        auto waited = source->wait(std::chrono::milliseconds(cursor ? 10'000 : 150));
        ASSERT_TRUE(waited);
        EXPECT_EQ(*waited, cursor ? FrameWait::picture : FrameWait::timed_out) << "cursor " << cursor;
    }
}

TEST_F(X11Monitor, TheCursorIsDrawnIntoThePictureOnlyWhenAsked) {
    XWarpPointer(dpy_, None, DefaultRootWindow(dpy_), 0, 0, 0, 0, 800, 600);
    XSync(dpy_, False);
    for (bool cursor : {false, true}) {
        auto source = open(cursor);
        ASSERT_TRUE(source);
        std::uint32_t w = 0, h = 0;
        auto p = next_picture(*source, w, h);
        bool drawn = false;
        for (std::uint32_t y = 580; y < 620; ++y) {
            for (std::uint32_t x = 780; x < 820; ++x) drawn |= pixel(p, w, x, y) != std::array<std::uint8_t, 4>{0, 0, 0, 0xff};
        }
        EXPECT_EQ(drawn, cursor) << "cursor " << cursor;
    }
}

TEST_F(X11Monitor, EveryPictureAfterChangesEqualsAWholeReadOfTheScreen) {
    Window back = draw_window(0, 0, 1920, 1080, 0x203040);
    Window moved = draw_window(50, 60, 200, 100, 0xaa5500);
    auto source = open();
    ASSERT_TRUE(source);
    std::uint32_t w = 0, h = 0;
    next_picture(*source, w, h);
    GC gc = XCreateGC(dpy_, back, 0, nullptr);
    auto fill = [&](int x, int y, unsigned fw, unsigned fh, unsigned long rgb) {
        XSetForeground(dpy_, gc, rgb);
        XFillRectangle(dpy_, back, gc, x, y, fw, fh);
    };
    // Each step changes the screen and is then read; its buffers go round
    // as the capture channel hands them back, so a read lands on an older
    // picture's pixels.
    const std::vector<std::function<void()>> steps = {
        [&] { fill(10, 10, 4, 4, 0x00ff00); },                                   // one small rectangle
        [&] { fill(0, 0, 1, 1, 0xffffff), fill(1919, 1079, 1, 1, 0xff00ff); },  // two corners
        [&] { fill(1900, 500, 100, 30, 0x0000ff); },                             // over the right edge
        [&] {
            for (int i = 0; i < 20; ++i) fill(100 + 80 * i, 300 + 7 * i, 9, 5, 0x111111 * (i % 15 + 1));
        },                                                                       // more than a few
        [&] { XMoveWindow(dpy_, moved, 700, 400); },                             // a window moves
        [&] { fill(0, 0, 1920, 1080, 0x405060); },                               // all of it
        [&] { fill(0, 0, 1920, 700, 0x506070); },                                // most of it
        [&] { fill(5, 5, 3, 3, 0xff0000); },                                     // little again
        [&] { fill(6, 6, 3, 3, 0x00ff00); },
    };
    std::vector<std::uint8_t> buffers[3];
    for (std::size_t i = 0; i < steps.size(); ++i) {
        steps[i]();
        XSync(dpy_, False);
        auto waited = source->wait(std::chrono::seconds(10));
        ASSERT_TRUE(waited && *waited == FrameWait::picture) << "step " << i;
        auto& into = buffers[i % 3];
        ASSERT_TRUE(source->read(into, w, h)) << "step " << i;
        auto whole = open();
        ASSERT_TRUE(whole);
        std::uint32_t ww = 0, wh = 0;
        auto expected = next_picture(*whole, ww, wh);
        ASSERT_EQ(into.size(), expected.size()) << "step " << i;
        EXPECT_TRUE(into == expected) << "step " << i;
    }
    XFreeGC(dpy_, gc);
}

// A display closed after its server ended finds the server gone during
// the close, which marks it lost and frees it: its address, which the
// next display may take, must not stay marked.
TEST(X11Display, ADisplayClosedAfterItsServerEndedLeavesNoMark) {
    auto server = Xvfb::start("64x64x24");
    if (!server) GTEST_SKIP() << "Xvfb is not available";
    auto display = x11::Display::open(server->display());
    ASSERT_TRUE(display) << display.error().display();
    ::Display* const address = display->get();
    server->kill();
    { x11::Display closing = std::move(*display); }
    EXPECT_FALSE(x11::connection_lost(address));
}

// The source sleeps on its connection between pictures. Xlib reads what
// the server sent whenever it waits for an answer (the pointer's, while
// the screen is drawn) and even when it flushes: those events wait in its
// queue, and a poll of the socket alone sleeps through them. With the
// sleep ended only by its far deadline the test would fail, not hang.
TEST_F(X11Monitor, EventsXlibHasReadEndTheSleep) {
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.event_mask = StructureNotifyMask;
    Window win = XCreateWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 8, 8, 0, CopyFromParent, InputOutput,
                               CopyFromParent, CWOverrideRedirect | CWEventMask, &a);
    auto far = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(30); };

    // Mapped, then a round trip: the map's event came in with its answer.
    XMapWindow(dpy_, win);
    XSync(dpy_, False);
    ASSERT_GT(XEventsQueued(dpy_, QueuedAlready), 0);
    EXPECT_EQ(x11::wait_for_input(dpy_, -1, far()), x11::ConnectionWait::input);

    // Drained, then moved by another client: the flush before the sleep
    // takes the event off the socket.
    XEvent e;
    while (XPending(dpy_) > 0) XNextEvent(dpy_, &e);
    ::Display* other = XOpenDisplay(server_->display().c_str());
    ASSERT_NE(other, nullptr);
    XMoveWindow(other, win, 20, 20);
    XSync(other, False);
    EXPECT_EQ(x11::wait_for_input(dpy_, -1, far()), x11::ConnectionWait::input);
    XCloseDisplay(other);

    // Nothing more to read: the deadline ends it.
    while (XPending(dpy_) > 0) XNextEvent(dpy_, &e);
    EXPECT_EQ(x11::wait_for_input(dpy_, -1, std::chrono::steady_clock::now()), x11::ConnectionWait::timed_out);
}

TEST_F(X11Monitor, TheWakeDescriptorEndsAWait) {
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    auto source = open(false, fd);
    ASSERT_TRUE(source);
    std::uint32_t w = 0, h = 0;
    next_picture(*source, w, h);
    std::uint64_t one = 1;
    ASSERT_EQ(write(fd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    auto waited = source->wait(std::chrono::seconds(30));
    ASSERT_TRUE(waited);
    EXPECT_EQ(*waited, FrameWait::woken);
    close(fd);
}

using testing::kAnswersLine;
using testing::kStoppedLine;

TEST_F(X11Monitor, AStillScreenIsGivenAgainAboutOnceASecond) {
    draw_window(0, 0, 64, 64, 0x123456);
    log::ScopedCapture logs;
    auto source = open();
    ASSERT_TRUE(source);
    std::uint32_t w = 0, h = 0;
    auto first = next_picture(*source, w, h);
    // Nothing is drawn: the picture comes again all the same, unchanged,
    // so that a viewer can tell a still screen from a stopped one; and a
    // server that answers is never said to have stopped.
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE("repeat " + std::to_string(i + 1));
        auto again = next_picture(*source, w, h);
        EXPECT_TRUE(again == first);
    }
    EXPECT_EQ(logs->count(kStoppedLine), 0u);
}

TEST_F(X11Monitor, AStoppedServerGivesNoPictureHoldsNoWaitAndIsToldOnceEachWay) {
    for (bool cursor : {false, true}) {
        SCOPED_TRACE(cursor ? "with the cursor drawn" : "without the cursor");
        log::ScopedCapture logs;
        auto [own, source] = stopped_after_a_picture(cursor);
        ASSERT_TRUE(own && source);
        std::uint32_t w = 0, h = 0;
        auto watch = testing::watch_until_stop_told(*source, logs, *own);
        ASSERT_TRUE(watch.returned) << "a wait was held by the stopped server";
        EXPECT_EQ(watch.outcome, 0) << "-1: the stop was never told; -2: the wait failed; else pictures given";
        // The server goes on: the picture comes again, and that is told.
        next_picture(*source, w, h);
        EXPECT_TRUE(base::testing::eventually([&] { return logs->count(kAnswersLine) == 1; }));
        EXPECT_EQ(logs->count(kStoppedLine), 1u);
    }
}

TEST_F(X11Monitor, APictureReadThatAStoppedServerHoldsIsToldAndGoesOnWithIt) {
    log::ScopedCapture logs;
    auto [own, source] = stopped_after_a_picture(false);
    ASSERT_TRUE(own && source);
    // The server stops as a picture is read: the read waits for it (there
    // is no picture to give meanwhile) and says so once.
    auto read = std::async(std::launch::async, [&] {
        std::vector<std::uint8_t> pixels;
        std::uint32_t rw = 0, rh = 0;
        return source->read(pixels, rw, rh).has_value();
    });
    const bool told = base::testing::eventually([&] { return logs->count(kStoppedLine) == 1; }, std::chrono::seconds(40));
    own->resume();
    ASSERT_TRUE(told) << "the held read was never told";
    ASSERT_EQ(read.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(read.get());
    EXPECT_EQ(logs->count(kAnswersLine), 1u);
    EXPECT_EQ(logs->count(kStoppedLine), 1u);
}

TEST_F(X11Monitor, ALostServerIsAnErrorNotAnExit) {
    auto own = Xvfb::start();
    ASSERT_TRUE(own);
    XCloseDisplay(dpy_);
    server_ = own.get();
    dpy_ = XOpenDisplay(server_->display().c_str());
    auto source = open();
    ASSERT_TRUE(source);
    std::uint32_t w = 0, h = 0;
    next_picture(*source, w, h);
    XCloseDisplay(dpy_);
    dpy_ = nullptr;
    server_->kill();
    base::Result<FrameWait> waited = FrameWait::timed_out;
    for (int i = 0; i < 100 && waited; ++i) waited = source->wait(std::chrono::milliseconds(100));
    ASSERT_FALSE(waited);
    EXPECT_NE(waited.error().display().find("lost"), std::string::npos) << waited.error().display();
    std::vector<std::uint8_t> pixels;
    EXPECT_FALSE(source->read(pixels, w, h));
}

}  // namespace
}  // namespace halvern::platform
