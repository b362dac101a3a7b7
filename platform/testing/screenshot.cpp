#include "platform/testing/screenshot.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <fstream>

namespace halvern::platform {

bool screenshot_root(const std::string& display, const std::filesystem::path& file) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return false;
    ::Window root = DefaultRootWindow(d);
    XWindowAttributes a{};
    XGetWindowAttributes(d, root, &a);
    XImage* image = XGetImage(d, root, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height), AllPlanes,
                              ZPixmap);
    if (!image) {
        XCloseDisplay(d);
        return false;
    }
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    std::ofstream out(file, std::ios::binary);
    out << "P6\n" << a.width << " " << a.height << "\n255\n";
    for (int y = 0; y < a.height; ++y) {
        for (int x = 0; x < a.width; ++x) {
            const unsigned long p = XGetPixel(image, x, y);
            const char rgb[3] = {static_cast<char>(p >> 16), static_cast<char>(p >> 8), static_cast<char>(p)};
            out.write(rgb, 3);
        }
    }
    XDestroyImage(image);
    XCloseDisplay(d);
    return static_cast<bool>(out);
}

bool root_shows_colour(const std::string& display, std::uint32_t rgb) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return false;
    ::Window root = DefaultRootWindow(d);
    XWindowAttributes a{};
    XGetWindowAttributes(d, root, &a);
    XImage* image = XGetImage(d, root, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height), AllPlanes,
                              ZPixmap);
    bool shown = false;
    for (int y = 0; image && y < a.height && !shown; ++y) {
        for (int x = 0; x < a.width && !shown; ++x) shown = (XGetPixel(image, x, y) & 0xFFFFFF) == rgb;
    }
    if (image) XDestroyImage(image);
    XCloseDisplay(d);
    return shown;
}

}  // namespace halvern::platform
