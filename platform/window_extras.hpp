#pragma once
// Two readings of the desktop beside the window list (`windows.hpp`) that
// the main window's probe needs: whether a window lets clicks through
// (its input region is empty: the transparent style), and the monitors'
// rectangles. Over X11 the first is the XShape input region, the second
// XRandR's active monitors.

#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "platform/windows.hpp"

namespace halvern::platform {

class WindowExtras {
public:
    virtual ~WindowExtras() = default;
    [[nodiscard]] virtual bool click_through(WindowId w) = 0;
    [[nodiscard]] virtual std::vector<WindowRect> monitors() = 0;
};

[[nodiscard]] base::Result<std::unique_ptr<WindowExtras>> open_x11_window_extras(const std::string& display = "");

struct SimWindowExtras final : WindowExtras {
    std::vector<WindowId> through;
    std::vector<WindowRect> screens = {{0, 0, 1920, 1080}};
    bool click_through(WindowId w) override {
        for (auto t : through) {
            if (t == w) return true;
        }
        return false;
    }
    std::vector<WindowRect> monitors() override { return screens; }
};

}  // namespace halvern::platform
