#include "platform/testing/screenshot.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <fstream>
#include <functional>

namespace halvern::platform {

namespace {

// Hands the root window's image of the server at `display` to `use`; false
// when the server or the image cannot be read.
bool with_root_image(const std::string& display, const std::function<void(XImage&, int width, int height)>& use) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return false;
    ::Window root = DefaultRootWindow(d);
    XWindowAttributes a{};
    XGetWindowAttributes(d, root, &a);
    XImage* image = XGetImage(d, root, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height), AllPlanes,
                              ZPixmap);
    if (image) {
        use(*image, a.width, a.height);
        XDestroyImage(image);
    }
    XCloseDisplay(d);
    return image != nullptr;
}

}  // namespace

bool screenshot_root(const std::string& display, const std::filesystem::path& file) {
    bool written = false;
    const bool read = with_root_image(display, [&](XImage& image, int width, int height) {
        std::error_code ec;
        std::filesystem::create_directories(file.parent_path(), ec);
        std::ofstream out(file, std::ios::binary);
        out << "P6\n" << width << " " << height << "\n255\n";
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const unsigned long p = XGetPixel(&image, x, y);
                const char rgb[3] = {static_cast<char>(p >> 16), static_cast<char>(p >> 8), static_cast<char>(p)};
                out.write(rgb, 3);
            }
        }
        written = static_cast<bool>(out);
    });
    return read && written;
}

bool root_shows_colour(const std::string& display, std::uint32_t rgb) {
    bool shown = false;
    with_root_image(display, [&](XImage& image, int width, int height) {
        for (int y = 0; y < height && !shown; ++y) {
            for (int x = 0; x < width && !shown; ++x) shown = (XGetPixel(&image, x, y) & 0xFFFFFF) == rgb;
        }
    });
    return shown;
}

}  // namespace halvern::platform
