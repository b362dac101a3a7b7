#include "core/session/game_input/focus_watch.hpp"

#include "base/log/log.hpp"
#include "base/runtime/async.hpp"
#include "base/runtime/interval.hpp"

namespace halvern::core::game_input {
namespace {

constexpr const char* kTarget = "halvern_core::game_input";

std::string_view words(GameFocus f) {
    switch (f) {
        case GameFocus::focused: return "has the front";
        case GameFocus::unfocused: return "lost the front or lies under another window: the viewer is told `unfocused`";
        case GameFocus::not_shown: return "cannot take input (not shown)";
        case GameFocus::unknown: return "focus: the injector cannot tell";
    }
    return "";
}

}  // namespace

std::string_view focus_name(GameFocus f) {
    switch (f) {
        case GameFocus::focused: return "focused";
        case GameFocus::unfocused: return "unfocused";
        case GameFocus::not_shown: return "not_shown";
        case GameFocus::unknown: return "unknown";
    }
    return "unknown";
}

void GameFocusWatch::start() {
    HLOG_INFO(kTarget, "game focus watch started (it looks only while game-only mode is on)", {"session", session_},
              {"every_ms", std::uint64_t{100}});
}

GameFocusWatch::Step GameFocusWatch::tick(bool stop) {
    if (stop) {
        HLOG_INFO(kTarget, "game focus watch stopped: the session is ending", {"session", session_});
        return Step::Ended;
    }
    auto facts = game_.game_window_facts();
    if (!facts) {
        if (last_) {
            last_.reset();
            HLOG_INFO(kTarget, "game focus watch: game-only mode is off; nothing to watch", {"session", session_});
            (void)game_.note_game_focus(true);
        }
        return Step::Go;
    }
    const GameFocus focus = source_.game_window_focus(*facts);
    const bool changed = game_.note_game_focus(focus != GameFocus::unfocused);
    if (focus != last_) {
        HLOG_DYN(log::Level::Info, kTarget, "game focus watch: the game's window " + std::string(words(focus)),
                 {"session", session_}, {"focus", focus_name(focus)},
                 {"from", last_ ? focus_name(*last_) : std::string_view("-")},
                 {"state", capture::state_name(facts->state)}, {"heartbeat_changed", changed});
        last_ = focus;
    }
    return Step::Go;
}

base::rt::Awaitable<void> run_game_focus_watch(std::string session, std::shared_ptr<GameFocusSource> source,
                                               std::shared_ptr<capture::GameStatus> game,
                                               std::shared_ptr<const std::atomic<bool>> stop,
                                               base::rt::Timers& timers) {
    GameFocusWatch watch(std::move(session), *source, *game);
    watch.start();
    base::rt::Interval every(timers, kEvery, timers.now());
    for (;;) {
        co_await every.tick();
        if (watch.tick(stop->load(std::memory_order_relaxed)) == GameFocusWatch::Step::Ended) co_return;
    }
}

}  // namespace halvern::core::game_input
