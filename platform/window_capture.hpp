#pragma once
// Capture of one top-level window: its composed picture (the window's frame
// with the client inside it), kept off screen by the compositor, read a
// rectangle at a time. A copy of the last picture can be kept on the server
// and read back later. A source belongs to its capture thread; calls from
// another thread are made under the caller's own lock.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "platform/screen_capture.hpp"
#include "platform/windows.hpp"

namespace halvern::platform {

// How a picture is held: its pixel format number (87: BGRA of 8 bits a
// channel; 10: 16-bit float RGBA) and its sample count.
struct PictureFormat {
    std::uint32_t format = 87;
    std::uint32_t samples = 1;
    friend bool operator==(const PictureFormat&, const PictureFormat&) = default;
};

enum class ReadPoll { done, still_drawing };

class WindowSource {
public:
    virtual ~WindowSource() = default;
    // X11 pictures are always BGRA, single-sampled.
    [[nodiscard]] virtual PictureFormat picture_format() { return {}; }
    // Whether the kept copy may be read from another thread (X11: Xlib is
    // made thread-safe for the process).
    [[nodiscard]] virtual bool shared_reads() { return true; }
    // Waits for a change of the window's picture, the wake descriptor, or
    // the window's end (closed). The first wait reports a picture at once.
    [[nodiscard]] virtual base::Result<FrameWait> wait(std::chrono::milliseconds max_wait) = 0;
    // The picture's size (the frame window's).
    [[nodiscard]] virtual base::Result<std::pair<std::uint32_t, std::uint32_t>> picture_size() = 0;
    // The frame's bounds and the client area on screen.
    [[nodiscard]] virtual base::Result<WindowRects> rects() = 0;
    // The rectangle of the current picture as packed BGRA, alpha 255.
    [[nodiscard]] virtual base::Result<void> read(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h,
                                                  std::vector<std::uint8_t>& into) = 0;
    // Copies the rectangle of the current picture into the kept copy (made
    // at the picture's size, or remade when that changed).
    [[nodiscard]] virtual base::Result<void> retain(std::uint32_t x, std::uint32_t y, std::uint32_t w,
                                                    std::uint32_t h) = 0;
    // Reads the rectangle of the kept copy; still_drawing when the copy into
    // it is not done yet (ask again).
    [[nodiscard]] virtual base::Result<ReadPoll> read_retained(std::uint32_t x, std::uint32_t y, std::uint32_t w,
                                                               std::uint32_t h, std::vector<std::uint8_t>& into) = 0;
    virtual void drop_retained() = 0;
};

struct WindowOpen {
    WindowId window = 0;  // the client window
    int wake_fd = -1;
    std::string display;
};

// The context of an open failure that is the window's own (gone, or not
// to be redirected), not the display's or the server's.
inline constexpr std::string_view kWindowItemContext = "make the window's capture item";

// XComposite (automatic redirection of the window's frame) with XDamage;
// crops read through XShm; the kept copy is a server pixmap.
[[nodiscard]] base::Result<std::unique_ptr<WindowSource>> open_x11_window(const WindowOpen& open);

}  // namespace halvern::platform

namespace halvern::platform {

// The start of a window capture made again one step at a time, to name the
// step that fails; the steps carry the names the capture's logs use.
struct WindowStartProbe {
    std::vector<std::string> steps_ok;
    std::optional<std::string> failed_step;
    std::string error;
    std::vector<std::string> close_failures;
};
[[nodiscard]] WindowStartProbe probe_x11_window_start(const std::string& display, WindowId window);

}  // namespace halvern::platform
