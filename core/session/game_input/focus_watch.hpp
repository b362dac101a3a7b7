#pragma once
// The game focus watch of a session: ten times a second, while game-only
// mode is on, asks the input backend whether the game's window has the
// front and hands the answer to the game window record, so that the
// heartbeat says `unfocused` while the capture shows the game but the game
// lost the front (and is woken at once when that changes).

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/runtime/async_fwd.hpp"
#include "base/runtime/timers.hpp"
#include "capture/capturer/game_status.hpp"

namespace halvern::core::game_input {

inline constexpr std::chrono::milliseconds kEvery{100};

enum class GameFocus : std::uint8_t { focused = 0, unfocused = 1, not_shown = 2, unknown = 3 };

[[nodiscard]] std::string_view focus_name(GameFocus f);

// The input backend's game focus slot. May block; the driver runs it in
// the runtime's blocking mode.
class GameFocusSource {
public:
    virtual ~GameFocusSource() = default;
    [[nodiscard]] virtual GameFocus game_window_focus(const capture::GameWindowFacts& facts) = 0;
};

// The watch's steps, driven by the task (or a test) tick by tick.
class GameFocusWatch {
public:
    GameFocusWatch(std::string session, GameFocusSource& source, capture::GameStatus& game)
        : session_(std::move(session)), source_(source), game_(game) {}

    void start();
    enum class Step { Go, Ended };
    Step tick(bool stop);

private:
    std::string session_;
    GameFocusSource& source_;
    capture::GameStatus& game_;
    std::optional<GameFocus> last_;
};

[[nodiscard]] base::rt::Awaitable<void> run_game_focus_watch(std::string session,
                                                             std::shared_ptr<GameFocusSource> source,
                                                             std::shared_ptr<capture::GameStatus> game,
                                                             std::shared_ptr<const std::atomic<bool>> stop,
                                                             base::rt::Timers& timers);

}  // namespace halvern::core::game_input
