#pragma once
// Drawing on an X server for tests: plain windows of one colour, filled
// rectangles and pointer moves, through a connection of its own.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace halvern::platform {

class XDraw {
public:
    explicit XDraw(const std::string& display);
    ~XDraw();
    XDraw(const XDraw&) = delete;
    XDraw& operator=(const XDraw&) = delete;

    [[nodiscard]] bool ok() const { return dpy_ != nullptr; }
    // An unmanaged (override-redirect) window of colour 0xRRGGBB, mapped.
    std::uint64_t window(int x, int y, unsigned w, unsigned h, std::uint32_t rgb);
    // A window of colour 0xRRGGBB inside `parent`, mapped.
    std::uint64_t child(std::uint64_t parent, int x, int y, unsigned w, unsigned h, std::uint32_t rgb);
    void fill(std::uint64_t window, int x, int y, unsigned w, unsigned h, std::uint32_t rgb);
    void destroy(std::uint64_t window);
    // Destroys every top-level window.
    void clear();
    void warp_pointer(int x, int y);
    // Window properties as a client sets them.
    void set_pid(std::uint64_t window, std::uint32_t pid);
    void set_class(std::uint64_t window, const std::string& name, const std::string& cls);
    void set_title(std::uint64_t window, const std::string& utf8_bytes);
    void set_iconic(std::uint64_t window);
    // The root's client list as a window manager keeps it, bottom first.
    void set_client_list(const std::vector<std::uint64_t>& windows);

private:
    void* dpy_ = nullptr;
};

}  // namespace halvern::platform
