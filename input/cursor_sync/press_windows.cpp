/*
 * Collects the facts for one diagnostic record: the held buttons first and then, if enabled, three
 * windows put into words. A failed capture or cursor read becomes text in its own field, so the
 * other fields are still filled. The game's process id is looked up once and handed to
 * describe_window for each window.
 */
#include "input/cursor_sync/press_windows.hpp"

#include <fmt/format.h>

#include "input/keys/window_process.hpp"

namespace halvern::input {

PressWindowFacts PressWindows::describe_press_windows(std::optional<platform::WindowId> game, bool enabled) {
    PressWindowFacts facts;
    facts.buttons = windows_.buttons_down();
    if (!enabled) return facts;
    // 0 stands for no game and switches off the same-process test in describe_window.
    const std::uint32_t game_pid = game ? processes_.window_process_id(*game) : 0;

    const platform::CaptureWindowRead capture =
        game ? windows_.capture_window(*game) : platform::CaptureWindowRead{true, std::optional<platform::WindowId>{}};
    if (capture.window_gone) {
        facts.capture = "unknown (the game's window is gone)";
    } else if (!capture.capture) {
        facts.capture = "unreadable (GetGUIThreadInfo: " + capture.capture.error().display() + ")";
    } else {
        facts.capture = describe_window(*capture.capture, game, game_pid);
    }

    if (auto at = cursor_.cursor(); !at) {
        facts.under = "unreadable (" + at.error().display() + ")";
    } else {
        const auto under = windows_.window_from_point(at->x, at->y);
        // No window at the point reads "none", which keeps it apart from an unreadable cursor.
        facts.under = describe_window(under ? std::optional(under->window) : std::nullopt, game, game_pid);
    }

    facts.foreground = describe_window(windows_.foreground_window(), game, game_pid);
    return facts;
}

std::string PressWindows::describe_window(std::optional<platform::WindowId> window,
                                          std::optional<platform::WindowId> game, std::uint32_t game_pid) {
    if (!window) return "none";
    const std::string cls = windows_.window_class(*window).value_or("unknown");
    std::string relation;
    // Goes from the closest relation to the loosest, as the game's own window would also pass the
    // process test. Handle 500 of class Edit inside the game reads "0x1f4 Edit (in the game's
    // window)".
    if (game && *window == *game) {
        relation = "the game's window";
    } else if (game && windows_.is_child(*game, *window)) {
        relation = "in the game's window";
    } else if (game_pid != 0 && processes_.window_process_id(*window) == game_pid) {
        relation = "the game's process";
    } else {
        relation = window_owner_text(processes_, *window);
    }
    return fmt::format("0x{:x} {} ({})", *window, cls, relation);
}

}  // namespace halvern::input
