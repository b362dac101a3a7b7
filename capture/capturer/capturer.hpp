#pragma once
// A capture backend behind the one interface the session's pipeline holds:
// the primary monitor or the bound game's window. Calls never overlap (the
// pipeline keeps the capturer under its lock) and it moves between threads.

#include <functional>
#include <memory>
#include <optional>

#include "base/error.hpp"
#include "capture/capturer/capture_channel.hpp"
#include "capture/capturer/game_binding.hpp"
#include "capture/capturer/pipeline_controls.hpp"

namespace halvern::capture {

class GameStatus;

class Capturer {
public:
    virtual ~Capturer() = default;
    // Starts the capture thread; frames then flow into the channel. Called
    // only on a capturer that is not running.
    [[nodiscard]] virtual base::Result<void> start(CaptureSender frames, ControlsHandle controls) = 0;
    // Stops a running capture and waits for its thread; nothing when not
    // running. Any number of calls.
    virtual void stop() = 0;
    // Success while running; else why not (reported once, then "not running").
    [[nodiscard]] virtual base::Result<void> status() = 0;
    // Keeps the capture alive with its frames held back (true) or lets them
    // through again (false); false when the backend cannot.
    virtual bool hold(bool held) = 0;
};

// The game capture target: the bound game, if any, and the session's shared
// game status.
struct GameCaptureTarget {
    std::optional<GameBinding> game;
    std::shared_ptr<GameStatus> status;
};

using MonitorCapturerFactory = std::function<base::Result<std::unique_ptr<Capturer>>()>;
using GameCapturerFactory = std::function<base::Result<std::unique_ptr<Capturer>>(GameCaptureTarget)>;

}  // namespace halvern::capture
