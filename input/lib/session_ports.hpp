#pragma once
// The backend as the session side reaches it: the session driver's input
// step, the game focus watch, the input reach account and the cursor report
// task each see it through their own interface. Their game-window facts
// become the backend's game target, the window's process read from the
// window.

#include <optional>

#include "capture/capturer/game_status.hpp"
#include "core/session/input_session/hotkeys.hpp"
#include "core/session/input_session/injector.hpp"
#include "input/keys/system_keyboard.hpp"
#include "input/lib/injector.hpp"
#include "platform/process_query.hpp"

namespace halvern::input {

// None while game-only mode is off; shown with the client rectangle (empty
// when not known yet), else not shown with the window's state.
[[nodiscard]] std::optional<GameTarget> game_target_of(const std::optional<capture::GameWindowFacts>& facts,
                                                       platform::ProcessQuery& processes);

class SessionPorts final : public core::input_session::Injector,
                           public core::game_input::GameFocusSource,
                           public core::input_reach::ReachSource,
                           public core::cursor_report::CursorReadout {
public:
    SessionPorts(InputBackendHandle backend, platform::ProcessQuery& processes)
        : backend_(std::move(backend)), processes_(processes) {}

    base::Result<void> apply_input(const protocol::InputMessage& event,
                                   const core::input_session::InputContext& context) override {
        return backend_->apply_input(event, game_target_of(context, processes_));
    }
    void backend_session_start() override { backend_->backend_session_start(); }
    void backend_session_end() override { backend_->backend_session_end(); }
    void release_all() override { backend_->release_all(); }
    bool reads_cursor() override { return backend_->reads_cursor(); }
    bool classify_key_press(const protocol::InputMessage& event, const core::input_session::InputContext&) override {
        return backend_->classify_key_press(event);
    }
    GameFocus game_window_focus(const capture::GameWindowFacts& facts) override {
        return backend_->game_window_focus(game_target_of(facts, processes_));
    }
    ReachState input_reach_state() override { return backend_->input_reach_state(); }
    std::optional<core::cursor_report::CursorPoll> poll_cursor_report() override {
        return backend_->poll_cursor_report();
    }
    std::optional<core::cursor_report::CursorShapeDescription> capture_cursor_shape(
        const core::cursor_report::CursorPoll& poll) override {
        return backend_->capture_cursor_shape(poll);
    }

    [[nodiscard]] const InputBackendHandle& backend() const { return backend_; }

private:
    InputBackendHandle backend_;
    platform::ProcessQuery& processes_;
};

// The PC's keyboard as the owner-hotkey filter reads it.
class HotkeyKeys final : public core::input_session::KeyLookup {
public:
    explicit HotkeyKeys(platform::KeyboardState& keyboard) : keyboard_(keyboard) {}
    std::uint8_t held_modifiers() override { return keyboard_.modifiers_down(); }
    std::optional<std::uint16_t> virtual_key_of_code(std::string_view code) override {
        return keyboard_.virtual_key_for_code(code);
    }

private:
    SystemKeyboard keyboard_;
};

}  // namespace halvern::input
