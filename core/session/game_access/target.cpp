#include "core/session/game_access/target.hpp"

#include "base/overload.hpp"
#include "capture/capturer/game_status.hpp"

namespace halvern::core::game_access {

std::string describe_capture_mode(const CaptureMode& mode) {
    return std::visit(
        base::Overload{
            [](const Desktop&) -> std::string { return "the primary monitor (game-only off)"; },
            [](const GameWindowUnbound&) -> std::string {
                return "the game window only, with no game bound (black frames only)";
            },
            [](const GameWindow& w) -> std::string {
                return "the game window only: " + capture::game_display_name(w.game) + " (exe " + w.game.exe_path +
                       ", class " + w.game.window_class + ")";
            },
        },
        mode);
}

}  // namespace halvern::core::game_access
