#pragma once
// The input backend's interface: the thirteen operations every user of the
// process's one backend reaches it through (the sessions, their cursor
// reports, the own-window guard, the game focus and input reach watches,
// the exit-time release, the driver setup). It hides whether an event goes
// to the FakerInput device or through the system's injection. Each
// operation may be called from any thread and takes the locks it needs.

#include <cstdint>
#include <memory>
#include <optional>

#include "base/error.hpp"
#include "core/session/cursor_report/cursor_report.hpp"
#include "core/session/game_input/focus_watch.hpp"
#include "core/session/input_reach/input_reach.hpp"
#include "input/game_guard/game_guard.hpp"
#include "protocol/input_message.hpp"

namespace halvern::input {

// An event's failure on the device path: the device layer's error chain,
// already logged there. Everything else an event does is success.
using InjectError = base::Error;

using GameFocus = core::game_input::GameFocus;
using ReachState = core::input_reach::ReachState;

// The window a press would land in, or the window in front.
struct PressWindow {
    platform::WindowId window = 0;
    std::uint32_t pid = 0;  // never 0
    bool no_activate = false;
    friend bool operator==(const PressWindow&, const PressWindow&) = default;
};

class Injector {
public:
    virtual ~Injector() = default;
    // Exactly `apply_input` with no game target.
    [[nodiscard]] virtual base::Result<void> inject(const protocol::InputMessage& event) = 0;
    virtual void backend_session_start() = 0;
    virtual void backend_session_end() = 0;
    virtual void release_all() = 0;
    [[nodiscard]] virtual bool reads_cursor() = 0;
    [[nodiscard]] virtual std::optional<core::cursor_report::CursorPoll> poll_cursor_report() = 0;
    [[nodiscard]] virtual std::optional<core::cursor_report::CursorShapeDescription> capture_cursor_shape(
        const core::cursor_report::CursorPoll& poll) = 0;
    [[nodiscard]] virtual base::Result<void> apply_input(const protocol::InputMessage& event,
                                                         const std::optional<GameTarget>& target) = 0;
    // False only for a key press whose code neither path can press.
    [[nodiscard]] virtual bool classify_key_press(const protocol::InputMessage& event) = 0;
    [[nodiscard]] virtual GameFocus game_window_focus(const std::optional<GameTarget>& target) = 0;
    [[nodiscard]] virtual ReachState input_reach_state() = 0;
    [[nodiscard]] virtual std::optional<PressWindow> window_under_press(bool at_press_point) = 0;
    [[nodiscard]] virtual std::optional<bool> mouse_keys_on() = 0;
};

// The one backend of the process, shared: the exit-time release thread
// holds a reference of its own.
using InputBackendHandle = std::shared_ptr<Injector>;

}  // namespace halvern::input
