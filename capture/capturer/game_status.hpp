#pragma once
// What a session knows of its game's window: where its cropped picture lies
// on screen, the window and process input goes to, the picture's size, the
// session's game mode and the window's state. One per session, shared by the
// game capture, the focus watch, the heartbeat and the input side. Every
// change wakes every waiter (a watch); writers wake only when something
// changed.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/runtime/watch.hpp"
#include "capture/capturer/game_binding.hpp"

namespace halvern::capture {

using WindowHandle = std::uint64_t;

// "0x" and lower-case hexadecimal digits.
[[nodiscard]] std::string hwnd_text(WindowHandle window);

// A rectangle's edges in screen pixels.
struct ScreenRect {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;
    friend bool operator==(const ScreenRect&, const ScreenRect&) = default;
};

// "[l,t,r,b]".
[[nodiscard]] std::string rect_text(const ScreenRect& r);

enum class GameWindowState : std::uint8_t { absent = 0, starting = 1, minimized = 2, unfocused = 3, shown = 4 };

[[nodiscard]] std::string_view state_name(GameWindowState state);
// The name, "-" for no state yet.
[[nodiscard]] std::string_view state_name(std::optional<GameWindowState> state);

struct GamePlacement {
    WindowHandle window = 0;
    ScreenRect on_screen;
    friend bool operator==(const GamePlacement&, const GamePlacement&) = default;
};

struct InputWindow {
    WindowHandle window = 0;
    std::uint32_t pid = 0;
    friend bool operator==(const InputWindow&, const InputWindow&) = default;
};

struct FrameSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const FrameSize&, const FrameSize&) = default;
};

struct GameStatusRecord {
    std::optional<GamePlacement> placement;
    std::optional<InputWindow> input_window;
    std::optional<FrameSize> frame_size;
    bool game_mode = false;
    bool unfocused = false;
    GameWindowState state = GameWindowState::absent;

    // What the heartbeat reports: unfocused while shown with the mark set.
    [[nodiscard]] GameWindowState reported() const {
        return state == GameWindowState::shown && unfocused ? GameWindowState::unfocused : state;
    }
};

// The input side's view of the game window (game-only mode on).
struct GameWindowFacts {
    bool client_known = false;
    ScreenRect client;
    WindowHandle window = 0;
    GameWindowState state = GameWindowState::absent;
    friend bool operator==(const GameWindowFacts&, const GameWindowFacts&) = default;
};

class GameStatus {
public:
    GameStatus() = default;
    GameStatus(const GameStatus&) = delete;
    GameStatus& operator=(const GameStatus&) = delete;

    [[nodiscard]] GameStatusRecord get() const { return record_.get(); }
    [[nodiscard]] base::rt::WatchReceiver<GameStatusRecord> subscribe() const { return record_.subscribe(); }
    [[nodiscard]] std::uint64_t version() const { return record_.version(); }

    // Stores a state that differs; leaving shown clears the placement, the
    // window for input and the unfocused mark. Returns whether it changed.
    bool publish_window_state(GameWindowState state);
    // A different mode clears everything the capture published and makes the
    // state absent.
    bool set_session_game_mode(bool active);
    // Only while shown: stores where the picture lies and its size; wakes the
    // waiters when the size is new.
    void publish_game_geometry(ScreenRect on_screen, WindowHandle window, std::uint32_t width,
                               std::uint32_t height);
    // The window and process input goes to (while shown); returns the
    // previous pair when it changed.
    std::optional<std::optional<InputWindow>> set_input_window(InputWindow window);
    // Moves the placement of this same window to a new rectangle; false when
    // the placement is another window's, absent, or unchanged.
    bool move_placement(WindowHandle window, ScreenRect on_screen);
    // The focus watch's update: in front or not while shown. Returns whether
    // the reported state changed (and then wakes the waiters).
    bool note_game_focus(bool in_front);
    // Game-only mode off gives none.
    [[nodiscard]] std::optional<GameWindowFacts> game_window_facts() const;

    // Retention counters, written by the game frame handler outside the lock.
    std::atomic<std::uint64_t> held_frames{0};
    std::atomic<std::uint64_t> held_frames_retained{0};
    std::atomic<std::uint64_t> frames_retained{0};
    std::atomic<std::uint64_t> bytes_retained{0};

private:
    base::rt::Watch<GameStatusRecord> record_{GameStatusRecord{}};
};

// The display_name as stored when its trimmed text is not empty, else the
// file name of the trimmed exe path.
[[nodiscard]] std::string game_display_name(const GameBinding& binding);

}  // namespace halvern::capture
