// Raising the game's window over the windows that cover it, always-on-top
// when a topmost window lies over it, and the undo of that.

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "game-helper/supervisor/allow_signal.hpp"
#include "game-helper/supervisor/desktop_access.hpp"
#include "game-helper/supervisor/focus_raise.hpp"
#include "game-helper/windows/desktop_windows.hpp"
#include "game-helper/windows/processes.hpp"
#include "i18n/unicode_text.hpp"

namespace halvern::game_helper {

namespace {

using windows::Band;
using windows::hwnd_text;

constexpr std::int64_t kMaxArea = std::numeric_limits<std::int64_t>::max();

// Area that stops at the largest 64-bit value instead of overflowing. The first line also keeps h
// above zero for the division, and the division tests the product without computing it.
std::int64_t saturating_area(std::int64_t w, std::int64_t h) {
    if (w <= 0 || h <= 0) return 0;
    if (w > kMaxArea / h) return kMaxArea;
    return w * h;
}

// The shared rectangle runs from the larger left and top to the smaller right and bottom. Spans 0
// to 100 and 60 to 200 share 40; windows that are apart or only touch give a side of zero or less,
// and so an area of 0.
std::int64_t overlap_of(const platform::WindowRect& a, const platform::WindowRect& b) {
    std::int64_t left = std::max(a.left, b.left), top = std::max(a.top, b.top);
    std::int64_t right = std::min(a.right, b.right), bottom = std::min(a.bottom, b.bottom);
    return saturating_area(right - left, bottom - top);
}

// Wait after the nth raise in a row: 1, 2, 4 and 8 s, then 10 s from the fifth on. n starts at 1;
// the shift needs that.
Duration raise_delay(std::uint32_t n) { return std::chrono::seconds(n >= 5 ? 10 : (1u << (n - 1))); }

// Chooses the weakest move that uncovers the game; no value means leave it. A game already
// topmost, or one covered only by normal windows, goes to the top of its own band. It is made
// topmost only when a topmost window covers it and it is not topmost itself.
std::optional<Band> decide(const WindowsAbove& above) {
    bool any_not_topmost =
        std::any_of(above.windows.begin(), above.windows.end(), [](const WindowAbove& w) { return !w.topmost; });
    bool any_topmost =
        std::any_of(above.windows.begin(), above.windows.end(), [](const WindowAbove& w) { return w.topmost; });
    // A topmost window of Halvern's own must stay above the game, so the game is never made
    // topmost here. It may still rise over normal windows, which leaves it below the topmost band.
    if (above.own_topmost_over) {
        if (above.game_topmost || !any_not_topmost) return std::nullopt;
        return Band::Top;
    }
    if (above.windows.empty()) return std::nullopt;
    if (any_topmost && !above.game_topmost) return Band::Topmost;
    return Band::Top;
}

std::string_view decision_text(std::optional<Band> band) {
    if (!band) return "nothing to do";
    return *band == Band::Top ? "it goes to the top of its band (HWND_TOP)" : "it is made always on top (HWND_TOPMOST)";
}

// Stands for the situation in the log: the covering windows from the game upwards, the decision
// and the own-window flag. Sizes are left out, so dragging a covering window about does not write
// a new line each tick.
std::string situation_key(const WindowsAbove& above, std::optional<Band> band) {
    std::string key;
    for (const auto& w : above.windows) key += hwnd_text(w.hwnd) + " ";
    return fmt::format("{}| {} | own topmost over {}", key, windows::band_debug_text(band), above.own_topmost_over);
}

// Classes of the desktop and the taskbars. They can be in front, but the game must not be placed
// below them: under the desktop it would vanish behind everything.
const char* kShellClasses[] = {"Progman", "WorkerW", "Shell_TrayWnd", "Shell_SecondaryTrayWnd"};

}  // namespace

// Walks the z-order upwards from the game and collects the visible windows of other processes that
// overlap it. Only an unreadable game frame is an error; a walk that breaks off returns what it
// has, with the reason in stopped_early.
std::expected<WindowsAbove, std::string> windows_above_game(platform::HelperDesktop& desktop, WindowHandle game,
                                                            std::uint32_t game_pid,
                                                            const std::vector<std::uint32_t>& game_pids) {
    auto rect = windows::window_frame(desktop, game);
    if (!rect) return std::unexpected(rect.error());
    WindowsAbove out;
    out.game_topmost = desktop.topmost(game);
    out.game_area = saturating_area(std::int64_t{rect->right} - rect->left, std::int64_t{rect->bottom} - rect->top);
    auto ours = game_pids;
    // The window's own process may be missing from game_pids, and it must not count as covering
    // itself.
    ours.push_back(game_pid);
    std::size_t taken = 0;
    WindowHandle current = game;
    while (true) {
        auto above = desktop.window_above(current);
        if (!above) {
            out.stopped_early = fmt::format("GetWindow: {}", windows::windows_error(above.error()).text);
            break;
        }
        if (!*above) break;
        // Other programs can reorder windows during the walk, which could otherwise lead it round
        // in circles. Skipped windows count towards the limit too.
        if (taken == kMostWindowsAbove) {
            out.stopped_early = fmt::format("more than {} windows above the game", kMostWindowsAbove);
            break;
        }
        ++taken;
        // Moved on before any of the skips below; otherwise a skipped window would be looked at
        // again and again.
        current = **above;
        if (!desktop.visible(current) || desktop.click_through(current)) continue;
        // A cloaked window is reported as visible though nothing of it is on the screen. If the
        // state cannot be read, the window is treated as not cloaked.
        if (desktop.cloaked(current).value_or(0) != 0) continue;
        auto pid = desktop.window_owner(current).pid;
        if (std::find(ours.begin(), ours.end(), pid) != ours.end()) continue;
        auto frame = desktop.frame(current);
        // A window whose frame cannot be read counts as no overlap and is left out.
        auto overlap = frame ? overlap_of(*frame, *rect) : 0;
        if (overlap <= 0) continue;
        auto path = windows::process_image_path(desktop, pid);
        bool topmost = desktop.topmost(current);
        // Own topmost windows only set the flag and do not join the list, so they never cause a
        // raise. Own windows that are not topmost are listed like any other, as is a window whose
        // exe path cannot be read.
        if (topmost && path && windows::is_own_app_exe(*path)) {
            out.own_topmost_over = true;
            continue;
        }
        out.windows.push_back(WindowAbove{
            path ? i18n::exe_file_name(*path) : fmt::format("an exe not read ({})", path.error().text),
            desktop.window_class(current), current, overlap, pid, topmost});
    }
    return out;
}

std::string describe_windows_above(const WindowsAbove& above) {
    std::string list;
    // Keeps the percentage from dividing by zero when the game's area is 0. An overlap of 480000
    // px on a game of 1920000 px gives 48000000 / 1920000, so 25%; the multiplication by 100 is
    // capped as well.
    auto divisor = above.game_area < 2 ? std::int64_t{1} : above.game_area;
    for (const auto& w : above.windows) {
        auto times = w.overlap > kMaxArea / 100 ? kMaxArea : w.overlap * 100;
        if (!list.empty()) list += "; ";
        list += fmt::format("window {} of {} (pid {}, class {}), {}always on top, over {} px ({}% of the game)",
                            hwnd_text(w.hwnd), w.exe, w.pid, w.class_name, w.topmost ? "" : "not ", w.overlap,
                            times / divisor);
    }
    if (list.empty()) list = "nothing over the game";
    return fmt::format("{}; the game {}always on top{}{}", list, above.game_topmost ? "" : "not ",
                       above.own_topmost_over ? "; an always-on-top window of Halvern's own is over it" : "",
                       above.stopped_early ? fmt::format("; the walk stopped early: {}", *above.stopped_early) : "");
}

// The one way to SetWindowPos in these functions. The window is checked right before the call,
// because a handle may have been destroyed and reused since the look.
std::expected<void, std::string> set_window_pos_checked(std::uint32_t session_id, const Record& record,
                                                        const GameWindow& window, platform::Placement where,
                                                        std::string_view label) {
    auto& desktop = helper_desktop();
    if (auto checked = windows::check_game_window(desktop, session_id, record, window); !checked) {
        return std::unexpected(checked.error());
    }
    auto placed = desktop.set_window_pos(window.hwnd, where);
    if (!placed) {
        // Code 0 means the call failed without giving an error; it stays 0 instead of being turned
        // into an HRESULT.
        auto code = placed.error().code == 0 ? 0u : platform::hresult_of(placed.error().code);
        return std::unexpected(fmt::format("{} refused: {} (code 0x{:x})", label,
                                           windows::windows_error(placed.error()).text, code));
    }
    return {};
}

// One raise attempt per tick at most: look, decide, log a changed situation, undo always-on-top if
// an own window needs it, then raise if the wait is over and the signal still allows it.
void raise_game_window(SupervisorState& state, const GameWindow& game_window,
                       const std::vector<std::uint32_t>& game_pids, std::uint32_t session_id, Instant now,
                       HelperLog& log) {
    auto above = windows_above_game(helper_desktop(), game_window.hwnd, game_window.pid, game_pids);
    if (!above) {
        auto text = fmt::format("what lies over the game's window not read: {}", above.error());
        // The same field holds either the last read error or the last situation key, so each is
        // logged when it changes, and a situation is logged again after an error came in between.
        if (state.over_game_text != text) {
            helper_log(log, LogLevel::Debug, text);
            state.over_game_text = text;
        }
        return;
    }
    auto band = decide(*above);
    auto key = situation_key(*above, band);
    if (state.over_game_text != key) {
        helper_log(log, LogLevel::Debug, fmt::format("over the game's window now: {}; {}", describe_windows_above(*above),
                                                     decision_text(band)));
        state.over_game_text = key;
    }
    // Done before the decision is acted on. If the game was topmost in this look, the decision is
    // to do nothing, so this tick only undoes; a later look sees the new band and may raise the
    // game over normal windows.
    if (above->own_topmost_over) {
        place_below_front(state, now, "an always-on-top window of Halvern's own is over the game", session_id, log);
    }
    if (!band) {
        if (state.raises_in_a_row > 0) {
            helper_log(log, LogLevel::Info,
                       fmt::format("the game is on top again after {} raise(s) above the windows over it",
                                   state.raises_in_a_row));
        }
        // The next time something covers the game, the waits start again at 1 s.
        state.raises_in_a_row = 0;
        state.raise_next_at.reset();
        return;
    }
    if (state.raise_next_at && now < *state.raise_next_at) return;
    // Asked only when a raise is due, and before the counter moves, so a no neither counts as a
    // raise nor lengthens the wait.
    if (!recheck_allow_signal(state, now, "raising the game's window", log)) return;
    bool topmost = *band == Band::Topmost;
    std::string_view label = topmost ? "SetWindowPos HWND_TOPMOST" : "SetWindowPos HWND_TOP";
    auto placed = set_window_pos_checked(
        session_id, state.record, game_window,
        platform::Placement{topmost ? platform::InsertAfter::topmost : platform::InsertAfter::top, 0}, label);
    // Counted before the result is looked at, so failed raises lengthen the wait as well.
    auto n = ++state.raises_in_a_row;
    auto delay = raise_delay(n);
    state.raise_next_at = now + delay;
    auto description = describe_windows_above(*above);
    if (!placed) {
        ++state.raise_failures;
        // Only the first raise in a row warns on failure; repeats go to the debug log.
        helper_log(log, n == 1 ? LogLevel::Warn : LogLevel::Debug,
                   fmt::format("raising the game's window ({}) failed (raise {} in a row): {}; {}; next try in {}", label,
                               n, placed.error(), description, format_secs(delay)));
        return;
    }
    if (topmost) {
        ++state.made_topmost;
        // Without this mark place_below_front does nothing, so it must be set whenever the helper
        // has made the window topmost. It keeps the exact window, which the undo checks again.
        state.topmost = TopmostMark{now, game_window, false};
        helper_log(log, LogLevel::Info,
                   fmt::format("the game's window made always on top: a window always on top lies over it (raise {} in "
                               "a row; SetWindowPos HWND_TOPMOST without activating it, asynchronously: ok): {}; undone "
                               "when the session ends, the game leaves the front, its window changes, or an "
                               "always-on-top window of Halvern's own comes over it",
                               n, description));
        return;
    }
    ++state.raises;
    helper_log(log, LogLevel::Debug,
               fmt::format("the game's window raised above the windows over it (raise {} in a row; SetWindowPos HWND_TOP "
                           "without activating it, asynchronously: ok): {}; the next raise not before {}",
                           n, description, format_secs(delay)));
}

// Undoes always-on-top if the helper set it; a topmost state without the mark is left alone. It
// does not ask the allow signal, so the undo also works once the signal is off.
void place_below_front(SupervisorState& state, Instant now, std::string_view reason, std::uint32_t session_id,
                       HelperLog& log) {
    if (!state.topmost) return;
    // A reference into state.topmost: it must not be used after the reset calls below.
    auto& mark = *state.topmost;
    auto age = format_secs(span(mark.made_at, now));
    auto& desktop = helper_desktop();
    if (auto checked = windows::check_game_window(desktop, session_id, state.record, mark.target); !checked) {
        helper_log(log, LogLevel::Debug,
                   fmt::format("the game's window made always on top {} before: nothing to undo ({}): {}", age, reason,
                               checked.error()));
        // The window no longer passes as the game's, so there is nothing left to undo and the mark
        // goes.
        state.topmost.reset();
        return;
    }
    std::string label = "SetWindowPos HWND_NOTOPMOST";
    std::expected<void, std::string> placed;
    auto front = desktop.foreground_window();
    auto owner = front ? desktop.window_owner(*front).pid : 0;
    auto cls = front ? desktop.window_class(*front) : std::string();
    bool shell = std::any_of(std::begin(kShellClasses), std::end(kShellClasses), [&](const char* c) { return cls == c; });
    // HWND_NOTOPMOST would put the game above all normal windows, over the one in front. Placing
    // it right below that window takes it out of the topmost band and keeps the front uncovered.
    // This needs a front window that is normal, of another process and not the shell's: below a
    // topmost window the game would stay topmost.
    if (front && owner != 0 && owner != mark.target.pid && !desktop.topmost(*front) && !shell) {
        label = fmt::format("SetWindowPos right below the window in front ({}, pid {}, class {})", hwnd_text(*front),
                            owner, cls);
        placed = set_window_pos_checked(session_id, state.record, mark.target,
                                        platform::Placement{platform::InsertAfter::below_window, *front}, label);
        // The front window may have closed or changed meanwhile, so the plain way is tried before
        // the undo counts as failed. The label then carries the first error into the log.
        if (!placed) {
            auto first_error = placed.error();
            placed = set_window_pos_checked(session_id, state.record, mark.target,
                                            platform::Placement{platform::InsertAfter::notopmost, 0},
                                            "SetWindowPos HWND_NOTOPMOST");
            if (placed) label = fmt::format("SetWindowPos HWND_NOTOPMOST, as {}", first_error);
        }
    } else {
        placed = set_window_pos_checked(session_id, state.record, mark.target,
                                        platform::Placement{platform::InsertAfter::notopmost, 0}, label);
    }
    if (placed) {
        helper_log(log, LogLevel::Info,
                   fmt::format("the game's window is not always on top any more ({}; {}, without activating it, "
                               "asynchronously: ok); the helper had made it so {} before",
                               reason, label, age));
        state.topmost.reset();
        return;
    }
    // The mark stays, so the next call tries again; its flag makes the first failure a warning and
    // later ones debug lines.
    bool logged = mark.undo_failed_logged;
    mark.undo_failed_logged = true;
    helper_log(log, logged ? LogLevel::Debug : LogLevel::Warn,
               fmt::format("the game's window made always on top {} before not undone ({}): {}; tried again on the next "
                           "tick",
                           age, reason, placed.error()));
}

void stand_down_signal_off(SupervisorState& state, Instant now, std::uint32_t session_id, HelperLog& log) {
    // The undo comes before the state turns Idle. Idle is set even if the undo fails, and the mark
    // then remains for another call.
    place_below_front(state, now, "the app's signal is off: the session is over", session_id, log);
    set_state(state, now, StateKind::Idle, "not allowed by the app: nothing is done", log);
}

}  // namespace halvern::game_helper
