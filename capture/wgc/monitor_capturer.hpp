#pragma once
// The capturer of a session that shows the whole desktop: the primary
// monitor, captured on a thread of its own that paces, reads, scales and
// sends every kept frame.

#include <functional>
#include <memory>
#include <string>

#include "base/time.hpp"
#include "capture/capturer/capturer.hpp"
#include "capture/capturer/frame_scaler.hpp"
#include "capture/session_options/session_options.hpp"
#include "platform/capture_exclusions.hpp"
#include "platform/capture_system.hpp"
#include "platform/screen_capture.hpp"

namespace halvern::capture {

using MonitorSourceOpener =
    std::function<base::Result<std::unique_ptr<platform::MonitorSource>>(const platform::MonitorOpen&)>;

struct MonitorCaptureDeps {
    MonitorSourceOpener open_source = platform::open_x11_monitor;
    const platform::CaptureSystem* system = &platform::linux_capture_system();
    // The program gives the encoder's box filter (`encode::box_filter_scalers`);
    // none: the capture does not start.
    ScalerFactory scalers;
    const base::Clock* clock = &base::system_clock();
    OptionNotes* notes = &process_option_notes();
    std::string display;  // empty: $DISPLAY
    // Rectangles painted black in every frame; none: nothing is painted.
    const platform::CaptureExclusions* exclusions = &platform::process_capture_exclusions();
};

namespace detail {
struct MonitorRun;
}

class MonitorCapturer final : public Capturer {
public:
    explicit MonitorCapturer(MonitorCaptureDeps deps = {});
    // A running capture is let go: its thread ends by itself once the frame
    // consumer is gone.
    ~MonitorCapturer() override;

    [[nodiscard]] base::Result<void> start(CaptureSender frames, ControlsHandle controls) override;
    void stop() override;
    [[nodiscard]] base::Result<void> status() override;
    bool hold(bool held) override;

    // Waits up to `timeout` for the capture thread to end by itself; true
    // when it has (or nothing runs).
    bool wait_for_end(base::Duration timeout);

private:
    MonitorCaptureDeps deps_;
    std::shared_ptr<detail::MonitorRun> run_;
};

[[nodiscard]] base::Result<std::unique_ptr<Capturer>> make_monitor_capturer(MonitorCaptureDeps deps = {});

}  // namespace halvern::capture
