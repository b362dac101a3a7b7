// halvern_app with the GTK shell under a private X server: its window drawn
// by WebKitGTK from the program's own page, with the program's icon; the
// page following the link to the stand-in backend, read through the shell.
// Screenshots are kept.

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <fstream>

#include "app/src/start/startup/tests/app_process.hpp"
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

// The width and height of the first image of `_NET_WM_ICON` of the top-level
// window titled `title`; none when no such window carries an icon.
std::optional<std::pair<long, long>> window_icon_size(const std::string& display, const std::string& title) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return std::nullopt;
    std::optional<std::pair<long, long>> found;
    const Atom icon = XInternAtom(d, "_NET_WM_ICON", False);
    Window root_return, parent;
    Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(d, DefaultRootWindow(d), &root_return, &parent, &children, &count)) {
        for (unsigned i = 0; i < count && !found; ++i) {
            char* name = nullptr;
            if (!XFetchName(d, children[i], &name) || !name) continue;
            const bool match = title == name;
            XFree(name);
            if (!match) continue;
            Atom type;
            int format;
            unsigned long items, after;
            unsigned char* data = nullptr;
            if (XGetWindowProperty(d, children[i], icon, 0, 2, False, XA_CARDINAL, &type, &format, &items, &after,
                                   &data) == Success &&
                data && items == 2) {
                const auto* v = reinterpret_cast<const long*>(data);
                found = std::pair{v[0], v[1]};
            }
            if (data) XFree(data);
        }
        if (children) XFree(children);
    }
    XCloseDisplay(d);
    return found;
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
    // first command reaches the dispatcher, which finds the twenty-two managed
    // states of start-up (the reach side, the driver cells and the driver
    // set-up's parts among them),
    // the toasts' outlet, and the three the set-up hook adds: the tray
    // watcher, the game helper's handle and the updater's.
    EXPECT_TRUE(app.wait_for_output("page command command=get_locale")) << app.output();
    EXPECT_TRUE(app.wait_for_output("states=22")) << app.output();
    // The page is drawn by the web process a moment after the window maps.
    std::size_t page_pixels = 0;
    auto file = std::filesystem::path(HALVERN_SCREENSHOT_DIR) / "halvern_app_gtk.ppm";
    for (int i = 0; i < 100 && page_pixels < 10'000; ++i) {
        ASSERT_TRUE(screenshot(x->display(), file, &page_pixels));
        if (page_pixels < 10'000) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_GE(page_pixels, 10'000u) << "the page was not drawn; screenshot at " << file;
    // Both windows carry the program's own icon, not the platform's default.
    EXPECT_EQ(window_icon_size(x->display(), "Halvern"), (std::pair<long, long>{64, 64}));
    EXPECT_EQ(app.output().find("failed to load the default window icon"), std::string::npos);
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait(), 0);
}

// The page's visible text, read through the shell; empty when it cannot be read.
std::string page_text(CommandClient& page, const std::string& window = "main") {
    const std::string answer =
        page.call(R"({"eval":"document.body.innerText","window":")" + window + "\"}");
    return answer.starts_with(R"({"ok":)") ? answer : std::string();
}

// Reads the page's text until it holds `text` or `limit` passes.
bool page_shows(CommandClient& page, const std::string& text, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    do {
        if (page_text(page).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

TEST(AppWindow, ThePageFollowsTheLinkToTheBackend) {
    auto x = platform::Xvfb::start("1280x800x24");
    if (!x) GTEST_SKIP() << "Xvfb is not available";
    AppFolders folders;
    HALVERN_NEED_NAMESPACE(folders);
    LiveBackend backend(folders);
    ASSERT_FALSE(backend.url.empty()) << backend.process.output();
    const auto socket = command_socket(folders);
    AppProcess app(folders, {}, backend_env(folders, backend, {{"HALVERN_SHELL", ""}, {"DISPLAY", x->display()}}),
                   "app");
    const auto shots = std::filesystem::path(HALVERN_SCREENSHOT_DIR);
    auto shot = [&](const char* name) {
        std::size_t ignored = 0;
        const auto file = shots / (std::string(name) + ".ppm");
        return screenshot(x->display(), file, &ignored) ? file.string() : std::string("(no screenshot)");
    };
    ASSERT_TRUE(app.wait_for_output("authenticated; 0 binding(s)")) << app.output();
    CommandClient page(socket);
    ASSERT_TRUE(page.connected());
    // After agent_ready the main view says the PC can be reached.
    ASSERT_TRUE(page_shows(page, "Ready to connect", std::chrono::seconds(20)))
        << page_text(page) << "\nscreenshot at " << shot("halvern_app_ready");
    // The request window exists beside it, with its page loaded, and is not shown.
    const std::string hidden =
        page.call(R"({"eval":"document.visibilityState","window":"pair-request"})");
    EXPECT_EQ(hidden, R"({"ok":"hidden"})");
    EXPECT_EQ(page.call(R"({"eval":"document.visibilityState","window":"main"})"), R"({"ok":"visible"})");

    // The backend goes away: the agent sees its link close, and the page
    // says so once the link has stayed down for the hold that keeps a blip
    // off the window (3 s) and the page has read its status again (every
    // second). The limit leaves a loaded machine room for both.
    backend.process.signal(SIGTERM);
    ASSERT_TRUE(app.wait_for_output("backend closed the connection")) << app.output();
    EXPECT_TRUE(page_shows(page, "Offline", std::chrono::seconds(20)))
        << page_text(page) << "\nscreenshot at " << shot("halvern_app_offline");
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait(), 0) << app.output();
}

}  // namespace
}  // namespace halvern::app::testing
