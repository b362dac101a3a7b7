// halvern_app reaching its event loop with the GTK shell under a private X
// server, its window drawn by WebKitGTK; the screenshot is kept.

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <fstream>

#include "app/src/startup/tests/app_process.hpp"
#include "platform/testing/xvfb.hpp"

namespace halvern::app::testing {
namespace {

// The root window as a binary PPM; false when it cannot be read.
bool screenshot(const std::string& display, const std::filesystem::path& file, std::size_t* page_pixels) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return false;
    Window root = DefaultRootWindow(d);
    XWindowAttributes a{};
    XGetWindowAttributes(d, root, &a);
    XImage* image = XGetImage(d, root, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height), AllPlanes,
                              ZPixmap);
    if (!image) {
        XCloseDisplay(d);
        return false;
    }
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    out << "P6\n" << a.width << " " << a.height << "\n255\n";
    *page_pixels = 0;
    for (int y = 0; y < a.height; ++y) {
        for (int x = 0; x < a.width; ++x) {
            unsigned long p = XGetPixel(image, x, y);
            unsigned char rgb[3] = {static_cast<unsigned char>(p >> 16), static_cast<unsigned char>(p >> 8),
                                    static_cast<unsigned char>(p)};
            // The page's ground, #121214, which the window shows before it paints too.
            if (rgb[0] == 0x12 && rgb[1] == 0x12 && rgb[2] == 0x14) ++*page_pixels;
            out.write(reinterpret_cast<const char*>(rgb), 3);
        }
    }
    XDestroyImage(image);
    XCloseDisplay(d);
    return true;
}

TEST(AppWindow, TheGtkShellDrawsThePageUnderXvfb) {
    auto x = platform::Xvfb::start("1280x800x24");
    if (!x) GTEST_SKIP() << "Xvfb is not available";
    AppFolders folders;
    HALVERN_NEED_NAMESPACE(folders);
    AppProcess app(folders, {}, {{"HALVERN_SHELL", ""}, {"DISPLAY", x->display()}});
    ASSERT_TRUE(app.wait_for_output("webview shell built; entering its event loop shell=gtk")) << app.output();
    ASSERT_TRUE(app.wait_for_output("agent event queued kind=agent_started")) << app.output();
    // The page, served from the program's own assets, runs its script: its
    // first command reaches the dispatcher, which finds the fifteen managed
    // states of start-up and the tray watcher the set-up hook adds.
    EXPECT_TRUE(app.wait_for_output("page command command=get_locale")) << app.output();
    EXPECT_TRUE(app.wait_for_output("states=16")) << app.output();
    // The page is drawn by the web process a moment after the window maps.
    std::size_t page_pixels = 0;
    auto file = std::filesystem::path(HALVERN_SCREENSHOT_DIR) / "halvern_app_gtk.ppm";
    for (int i = 0; i < 100 && page_pixels < 10'000; ++i) {
        ASSERT_TRUE(screenshot(x->display(), file, &page_pixels));
        if (page_pixels < 10'000) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_GE(page_pixels, 10'000u) << "the page was not drawn; screenshot at " << file;
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait(), 0);
}

}  // namespace
}  // namespace halvern::app::testing
