#include "capture/capturer/game_status.hpp"

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "i18n/unicode_text.hpp"

namespace halvern::capture {

namespace {
constexpr std::string_view kTarget = "halvern_core::game";
}

std::string hwnd_text(WindowHandle window) { return fmt::format("{:#x}", window); }

std::string rect_text(const ScreenRect& r) { return fmt::format("[{},{},{},{}]", r.left, r.top, r.right, r.bottom); }

std::string_view state_name(GameWindowState state) {
    switch (state) {
        case GameWindowState::absent: return "absent";
        case GameWindowState::starting: return "starting";
        case GameWindowState::minimized: return "minimized";
        case GameWindowState::unfocused: return "unfocused";
        case GameWindowState::shown: return "shown";
    }
    return "absent";
}

std::string_view state_name(std::optional<GameWindowState> state) { return state ? state_name(*state) : "-"; }

bool GameStatus::publish_window_state(GameWindowState state) {
    return record_.modify_if([&](GameStatusRecord& r) {
        if (r.state == state) return false;
        r.state = state;
        if (state != GameWindowState::shown) {
            r.placement.reset();
            r.input_window.reset();
            r.unfocused = false;
        }
        return true;
    });
}

bool GameStatus::set_session_game_mode(bool active) {
    bool changed = record_.modify_if([&](GameStatusRecord& r) {
        if (r.game_mode == active) return false;
        r.game_mode = active;
        r.placement.reset();
        r.input_window.reset();
        r.frame_size.reset();
        r.unfocused = false;
        r.state = GameWindowState::absent;
        return true;
    });
    if (changed) HLOG_DEBUG(kTarget, "game status: the session's game mode", {"active", active});
    return changed;
}

void GameStatus::publish_game_geometry(ScreenRect on_screen, WindowHandle window, std::uint32_t width,
                                       std::uint32_t height) {
    record_.modify_if([&](GameStatusRecord& r) {
        if (r.state != GameWindowState::shown) return false;
        r.placement = GamePlacement{window, on_screen};
        FrameSize size{width, height};
        bool new_size = r.frame_size != size;
        r.frame_size = size;
        return new_size;
    });
}

std::optional<std::optional<InputWindow>> GameStatus::set_input_window(InputWindow window) {
    std::optional<std::optional<InputWindow>> before;
    record_.modify_if([&](GameStatusRecord& r) {
        if (r.input_window == window) return false;
        before = r.input_window;
        r.input_window = window;
        return true;
    });
    return before;
}

bool GameStatus::move_placement(WindowHandle window, ScreenRect on_screen) {
    bool moved = false;
    record_.modify_if([&](GameStatusRecord& r) {
        if (!r.placement || r.placement->window != window || r.placement->on_screen == on_screen) return false;
        r.placement->on_screen = on_screen;
        moved = true;
        return false;  // a move alone wakes nobody
    });
    return moved;
}

bool GameStatus::note_game_focus(bool in_front) {
    return record_.modify_if([&](GameStatusRecord& r) {
        GameWindowState before = r.reported();
        r.unfocused = r.state == GameWindowState::shown && !in_front;
        return r.reported() != before;
    });
}

std::optional<GameWindowFacts> GameStatus::game_window_facts() const {
    return record_.borrow([](const GameStatusRecord& r) -> std::optional<GameWindowFacts> {
        if (!r.game_mode) return std::nullopt;
        GameWindowFacts facts;
        facts.state = r.state;
        if (r.input_window) facts.window = r.input_window->window;
        if (r.placement && (!r.input_window || r.placement->window == r.input_window->window)) {
            facts.client_known = true;
            facts.client = r.placement->on_screen;
            facts.window = r.placement->window;
        }
        return facts;
    });
}

std::string game_display_name(const GameBinding& binding) {
    if (!i18n::trim_unicode(binding.display_name).empty()) return binding.display_name;
    return game_label(binding);  // the exe's file name for a blank name
}

}  // namespace halvern::capture
