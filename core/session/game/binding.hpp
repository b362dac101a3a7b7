#pragma once
// Which of the finder's windows is the bound game's, and in what state it
// is. Decided afresh at every finder pass; the memory between passes
// belongs to the game capture thread alone.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "capture/capturer/game_status.hpp"
#include "capture/game/finder.hpp"
#include "core/state/config/settings.hpp"

namespace halvern::core::game {

using capture::GameWindowState;
using capture::WindowFacts;
using capture::WindowHandle;

enum class ReportCode : std::uint8_t { exe_not_class, class_not_exe, path_unreadable };

struct BindingMemory {
    std::optional<WindowHandle> bound_window;
    std::optional<std::uint32_t> bound_process;
    std::set<std::pair<WindowHandle, ReportCode>> reported;
    std::optional<GameWindowState> state;
};

struct BindOutcome {
    std::optional<WindowFacts> chosen;
    std::string reason;
    GameWindowState state = GameWindowState::absent;
};

// One finder pass: the chosen window, the reason and the state (not yet
// stored: see set_window_state).
[[nodiscard]] BindOutcome bind_game_window(BindingMemory& memory, const std::optional<config::GameBinding>& game,
                                           const std::vector<WindowFacts>& windows);

// Stores the state when it changed (logging the change) and gives the
// outcome of the pass.
BindOutcome set_window_state(BindingMemory& memory, GameWindowState state, std::optional<WindowFacts> chosen,
                             std::string reason);

}  // namespace halvern::core::game
