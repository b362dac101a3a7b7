#pragma once
// The desktop as the own-window guard reads it, over the platform's
// windows: the window in front, the top-level window under the pointer,
// each with its process and whether it refuses activation, whether a window
// shows, and the Mouse Keys setting. One lock around every reading: the
// apply step and the watch read from different threads.

#include <memory>
#include <mutex>
#include <string>

#include "base/error.hpp"
#include "core/session/input_session/input_session.hpp"
#include "core/session/own_windows/guard.hpp"
#include "core/session/session/session_gate.hpp"
#include "platform/cursor.hpp"
#include "platform/input_windows.hpp"
#include "platform/windows.hpp"

namespace halvern::core::session {

class DesktopWindowReader final : public own_windows::WindowReader {
public:
    DesktopWindowReader(std::unique_ptr<platform::CursorSystem> cursor, std::unique_ptr<platform::InputWindows> input,
                        std::unique_ptr<platform::WindowSystem> windows)
        : cursor_(std::move(cursor)), input_(std::move(input)), windows_(std::move(windows)) {}

    std::optional<own_windows::WindowAt> window_under_press(bool press) override;
    std::uint8_t mouse_keys_on() override;
    std::optional<bool> window_shown(own_windows::WindowHandle window) override;

private:
    std::mutex mutex_;
    std::unique_ptr<platform::CursorSystem> cursor_;
    std::unique_ptr<platform::InputWindows> input_;
    std::unique_ptr<platform::WindowSystem> windows_;
};

// The X server's (`display` empty: $DISPLAY), on connections of its own.
[[nodiscard]] base::Result<std::shared_ptr<own_windows::WindowReader>> open_desktop_window_reader(
    const std::string& display = "");
// The same, or none with a warning when the windows cannot be read (the
// sessions then run without the own-window guard's readings).
[[nodiscard]] std::shared_ptr<own_windows::WindowReader> desktop_window_reader(const std::string& display = "");

// The own-window watch's view of a session's input: its gate and refusal,
// and the release of what this session holds (it applies no input).
class WatchedInput final : public SessionGate {
public:
    explicit WatchedInput(std::shared_ptr<input_session::InputSession> input)
        : SessionGate(*input), owned_(std::move(input)) {}
    bool hotkey_held_back(const own_windows::GuestInput&) override { return false; }
    own_windows::InjectOutcome admit(const own_windows::GuestInput&) override {
        return {own_windows::InjectOutcome::Kind::neither, {}};
    }

private:
    // Keeps the session's input alive for the watch.
    std::shared_ptr<input_session::InputSession> owned_;
};

}  // namespace halvern::core::session
