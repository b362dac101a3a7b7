#pragma once
// The window captures of a game capturer: each start runs the window's
// capture on a thread of its own, with its frame handler, and hands the
// loop a live capture to watch, stop and ask for its retained frame.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "capture/capturer/frame_scaler.hpp"
#include "capture/game/window_capture.hpp"
#include "capture/session_options/session_options.hpp"
#include "platform/capture_system.hpp"
#include "platform/window_capture.hpp"

namespace halvern::capture {

using WindowSourceOpener =
    std::function<base::Result<std::unique_ptr<platform::WindowSource>>(const platform::WindowOpen&)>;

// The step-by-step start of the same window that explains a failed start.
struct StartProbeReport {
    std::string ro_init = "ok (or already initialised)";
    std::vector<std::string> steps_ok;
    std::optional<std::string> failed_step;
    std::string error;
    std::string closed = "all";
};
using StartProbe = std::function<StartProbeReport(WindowHandle window)>;

// The X11 counterparts of the capture start's steps, under their names.
[[nodiscard]] StartProbe x11_start_probe(std::string display);

struct WindowCaptureDeps {
    WindowSourceOpener open_source = platform::open_x11_window;
    const platform::CaptureSystem* system = &platform::linux_capture_system();
    // The program gives the encoder's box filter (`encode::box_filter_scalers`);
    // none: the capture does not start.
    ScalerFactory scalers;
    const base::Clock* clock = &base::system_clock();
    OptionNotes* notes = &process_option_notes();
    std::string display;
    StartProbe probe;  // empty: the X11 one
};

class SystemWindowCaptureStarter final : public WindowCaptureStarter {
public:
    explicit SystemWindowCaptureStarter(WindowCaptureDeps deps = {});
    base::Result<std::unique_ptr<LiveWindowCapture>> start_window_capture(const WindowCaptureRequest& request) override;
    [[nodiscard]] std::size_t probed() const { return probed_.size(); }

private:
    void run_start_probe(const WindowCaptureRequest& request, const std::string& wrapper_error);
    WindowCaptureDeps deps_;
    std::set<std::string> probed_;
};

}  // namespace halvern::capture
