#pragma once
// The cursor and pointer as the cursor sync reads them: the cursor's
// position, whether it shows and whether touch or pen suppress it, the
// primary monitor's size, the pointer settings (DPI, speed, acceleration)
// and the foreground window. Over X11: XQueryPointer, the XFixes cursor
// image (it shows when it draws a pixel; its serial is the shape handle),
// XGetPointerControl (acceleration), speed 10, DPI from XRandR, and
// _NET_ACTIVE_WINDOW. Suppression and DPI awareness exist only in the sim.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "platform/system_input.hpp"
#include "platform/windows.hpp"

namespace halvern::platform {

struct CursorState {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool visible = true;
    bool suppressed = false;
    std::uint64_t shape = 0;
};

struct PointerSettingsRead {
    std::uint32_t dpi = 96;
    std::uint32_t speed = 10;
    std::int32_t threshold1 = 0, threshold2 = 0;
    bool epp = false;
    std::string awareness = "per-monitor aware";
};

class CursorSystem {
public:
    virtual ~CursorSystem() = default;
    [[nodiscard]] virtual base::Result<CursorState> cursor() = 0;
    [[nodiscard]] virtual ScreenSize screen_size() = 0;
    [[nodiscard]] virtual base::Result<PointerSettingsRead> pointer_settings() = 0;
    [[nodiscard]] virtual std::optional<WindowId> foreground_window() = 0;
};

[[nodiscard]] base::Result<std::unique_ptr<CursorSystem>> open_x11_cursor(const std::string& display = "");

class SimCursorSystem final : public CursorSystem {
public:
    base::Result<CursorState> state = CursorState{960, 540};
    ScreenSize screen{1920, 1080};
    base::Result<PointerSettingsRead> settings = PointerSettingsRead{};
    std::optional<WindowId> foreground;
    int settings_reads = 0;

    base::Result<CursorState> cursor() override { return state; }
    ScreenSize screen_size() override { return screen; }
    base::Result<PointerSettingsRead> pointer_settings() override {
        ++settings_reads;
        return settings;
    }
    std::optional<WindowId> foreground_window() override { return foreground; }
};

}  // namespace halvern::platform
