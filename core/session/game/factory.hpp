#pragma once
// The game capturer factory start-up hands to the agent: a game capturer of
// the session's capture target, reading the desktop's windows and capturing
// the game's through the platform's window system.

#include <memory>
#include <string>

#include "capture/capturer/capturer.hpp"
#include "capture/game/window_capturer.hpp"

namespace halvern::core::game {

struct GameCapturerSystem {
    std::string display;  // empty: $DISPLAY
    std::uint32_t own_pid = 0;  // 0: this process
    capture::WindowCaptureDeps capture;
};

// Never fails: a window system that cannot be opened makes the window list
// unreadable, which the capture loop answers with black frames.
[[nodiscard]] base::Result<std::unique_ptr<capture::Capturer>> make_game_capturer(capture::GameCaptureTarget target,
                                                                                  GameCapturerSystem system = {});

}  // namespace halvern::core::game
