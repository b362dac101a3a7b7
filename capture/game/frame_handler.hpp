#pragma once
// The game window capture's frame handler and its retained last frame. The
// handler runs on the window capture's own thread, once per frame, with its
// cell locked; the retained frame's read-back takes the same lock from the
// game capture thread, waiting at most 500 ms.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/time.hpp"
#include "capture/capturer/frame_scaler.hpp"
#include "capture/game/frame_gate.hpp"
#include "capture/game/frame_region.hpp"
#include "capture/game/geometry.hpp"
#include "capture/game/window_capture.hpp"
#include "platform/window_capture.hpp"

namespace halvern::capture {


// The last frame kept on the server for a resend after a hold.
struct FrameRetainer {
    bool on = true;  // off for a gate with a target source
    struct Retained {
        base::Instant arrival{};
        std::uint32_t width = 0, height = 0;  // the picture's
        FrameRegion region;
        bool held = false;
        platform::PictureFormat format;
    };
    std::optional<Retained> retained;
    std::optional<std::string> failure;
};

class GameFrameHandler {
public:
    // `sleep` waits between polls of a read-back the GPU has not finished.
    GameFrameHandler(std::shared_ptr<FrameGate> gate, ControlsHandle controls, std::shared_ptr<GameStatus> status,
                     WindowHandle window, std::uint64_t generation, std::unique_ptr<FrameScaler> scaler,
                     const base::Clock& clock, std::function<void(base::Duration)> sleep = {});

    enum class Turn { go_on, stop };
    // One frame of the window; an error ends the capture.
    base::Result<Turn> on_game_frame(platform::WindowSource& source);
    // The read-back of the retained frame, with the cell already locked.
    RetainedFrameOutcome read_retained(platform::WindowSource& source, base::Instant reference);
    void on_capture_item_closed();

    [[nodiscard]] std::uint64_t frames_sent() const { return frames_sent_; }
    [[nodiscard]] const FrameRetainer& retainer() const { return retainer_; }

private:
    bool retain_frame(platform::WindowSource& source, std::uint32_t pw, std::uint32_t ph, FrameRegion region,
                      base::Instant arrival, bool held);
    void report_retain_failure(std::string text);
    void drop_uncropped_frame(const std::string& reason);
    void log_crop_change(const GameCrop& crop, std::uint32_t fw, std::uint32_t fh, const WindowGeometry& g);

    std::shared_ptr<FrameGate> gate_;
    ControlsHandle controls_;
    std::shared_ptr<GameStatus> status_;
    WindowHandle window_;
    std::uint64_t generation_;
    std::unique_ptr<FrameScaler> scaler_;
    const base::Clock& clock_;
    std::function<void(base::Duration)> sleep_;
    base::Instant start_;
    std::vector<std::uint8_t> pixels_;
    std::optional<std::string> own_rects_note_;
    struct DropEpisode {
        std::string first_reason;
        std::uint64_t dropped = 0;
    };
    std::optional<DropEpisode> drops_;
    FrameRetainer retainer_;
    std::optional<base::Instant> next_due_;
    std::uint64_t frames_sent_ = 0;
    std::optional<FrameSize> last_scaled_;
    struct LastCrop {
        std::uint32_t x, y, w, h, fw, fh, wdpi, mdpi;
        DpiAwareness awareness;
        std::string text;
        friend bool operator==(const LastCrop&, const LastCrop&) = default;
    };
    std::optional<LastCrop> last_crop_;
};

// The handler and its source, under the lock the capture thread takes for
// every frame and the read-back takes with a deadline.
struct HandlerCell {
    std::timed_mutex mutex;
    std::optional<GameFrameHandler> handler;
    std::unique_ptr<platform::WindowSource> source;
};

inline constexpr auto kHandlerWait = std::chrono::milliseconds(500);

// The read-back from the game capture thread.
[[nodiscard]] RetainedFrameOutcome read_retained_frame(HandlerCell& cell, WindowHandle window,
                                                       base::Instant reference, const base::Clock& clock);

}  // namespace halvern::capture
