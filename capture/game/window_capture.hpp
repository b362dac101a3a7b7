#pragma once
// Starting and stopping the capture of one game window, as the game capture
// loop sees it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/error.hpp"
#include "base/time.hpp"
#include "capture/capturer/captured_frame.hpp"
#include "capture/capturer/game_status.hpp"
#include "capture/capturer/pipeline_controls.hpp"
#include "capture/game/frame_gate.hpp"

namespace halvern::capture {

struct WindowCaptureRequest {
    std::shared_ptr<FrameGate> gate;
    ControlsHandle controls;
    std::shared_ptr<GameStatus> status;
    WindowHandle hwnd = 0;
    std::uint64_t generation = 0;
};

struct RetainedFrame {
    CapturedFrame frame;
    base::Duration age{};
    ScreenRect on_screen;
    WindowHandle window = 0;
    std::uint32_t width = 0, height = 0;  // the crop's
    bool held = false;                     // it arrived during the hold
};
struct NothingRetained {};
struct RetainFailed {
    std::string text;
};
struct RetainUnusable {
    std::string text;
};
using RetainedFrameOutcome = std::variant<RetainedFrame, NothingRetained, RetainFailed, RetainUnusable>;

class LiveWindowCapture {
public:
    virtual ~LiveWindowCapture() = default;
    // Whether the capture ended by itself (or was stopped).
    [[nodiscard]] virtual bool window_capture_finished() = 0;
    // Stops it; the capture's own end reason when it had ended by itself, or
    // the stop's failure. A second stop gives nothing.
    virtual std::optional<std::string> stop_window_capture() = 0;
    // The last frame, read back and cropped to the window's client area now.
    [[nodiscard]] virtual RetainedFrameOutcome read_retained_frame(base::Instant reference) = 0;
};

class WindowCaptureStarter {
public:
    virtual ~WindowCaptureStarter() = default;
    [[nodiscard]] virtual base::Result<std::unique_ptr<LiveWindowCapture>> start_window_capture(
        const WindowCaptureRequest& request) = 0;
};

}  // namespace halvern::capture
