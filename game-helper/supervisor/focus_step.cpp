// The focus step: whether focus is left alone, the try in three stages with
// re-checks between them, and the back-off of refused tries.

#include <fmt/format.h>

#include "base/overload.hpp"
#include "game-helper/supervisor/allow_signal.hpp"
#include "game-helper/supervisor/desktop_access.hpp"
#include "game-helper/supervisor/focus_raise.hpp"
#include "game-helper/windows/desktop_windows.hpp"
#include "game-helper/windows/processes.hpp"
#include "i18n/unicode_text.hpp"

namespace halvern::game_helper {

namespace {

using windows::hwnd_text;

std::optional<std::string> signal_off_text() {
    auto reading = read_allow_signal();
    if (is_set(reading)) return std::nullopt;
    return describe_allow_reading(reading);
}

Duration refusal_delay(std::uint32_t n) {
    return std::chrono::seconds(n >= 5 ? 10 : (1u << (n - 1)));
}

void clear_refusals(SupervisorState& state) {
    state.focus_refused_front.reset();
    state.focus_next_try_at.reset();
    state.focus_refused_tries = 0;
}

// Why focus is left alone for a front that is not the game's, if it is.
std::optional<std::string> left_alone_reason(const FrontKind& front) {
    return std::visit(base::Overload{
                          [](const FrontNone&) -> std::optional<std::string> {
                              return "no window is in front (the secure desktop, the lock screen or a switch)";
                          },
                          [](const FrontOwnApp& f) -> std::optional<std::string> {
                              return fmt::format("Halvern's own window is in front ({})", f.exe_name);
                          },
                          [](const FrontMenuOpen& f) -> std::optional<std::string> {
                              return fmt::format("a menu is open in front ({})", f.exe_name);
                          },
                          [](const FrontUnreadable& f) -> std::optional<std::string> {
                              return fmt::format("the window in front cannot be read ({})", f.error);
                          },
                          [](const auto&) -> std::optional<std::string> { return std::nullopt; },
                      },
                      front);
}

}  // namespace

void note_focus_left_alone(SupervisorState& state, std::optional<std::string> reason, HelperLog& log) {
    if (!reason) {
        state.focus_left_alone_text.reset();
        return;
    }
    if (state.focus_left_alone_text == reason) return;
    helper_log(log, LogLevel::Debug, fmt::format("focus left alone: {}", *reason));
    state.focus_left_alone_text = std::move(reason);
}

std::string describe_window(WindowHandle hwnd) {
    auto& desktop = helper_desktop();
    auto cloak = windows::read_cloaked(desktop, hwnd);
    auto pid = desktop.window_owner(hwnd).pid;
    std::string process;
    if (pid == 0) {
        process = "not read (the window is gone)";
    } else if (auto t = windows::count_suspended_threads(desktop, pid); !t) {
        process = fmt::format("not read ({})", t.error());
    } else {
        bool all = t->threads > 0 && t->suspended == t->threads;
        process = fmt::format("{} ({}/{} threads)", all ? "yes" : "no", t->suspended, t->threads);
    }
    return fmt::format("window {} class {}, visible {}, DWMWA_CLOAKED {}, process {} suspended {}", hwnd_text(hwnd),
                       desktop.window_class(hwnd), desktop.visible(hwnd) ? "yes" : "no",
                       cloak ? fmt::format("{}", *cloak) : fmt::format("not read ({})", cloak.error()), pid, process);
}

void send_owed_key_release(SupervisorState& state, HelperLog& log) {
    if (!state.key_release_owed) return;
    auto sent = helper_desktop().send_unassigned_key(true);
    if (sent.inserted < 1) return;
    state.key_release_owed = false;
    helper_log(log, LogLevel::Info, "the release of key 0xE8 went in at last: the key is up again");
}

FocusOutcome bring_game_to_front(SupervisorState& state, std::uint32_t session_id, const Record& record, bool has_uia,
                                 const GameWindow& game_window) {
    auto& desktop = helper_desktop();
    std::vector<std::string> steps;
    auto end = [&](FocusWay way = FocusWay::not_in_front) { return FocusOutcome{windows::uia_outcome(steps), way}; };
    // The game's window, checked.
    if (auto checked = windows::check_game_window(desktop, session_id, record, game_window); !checked) {
        return FocusOutcome{checked.error(), FocusWay::not_in_front};
    }
    // Minimized, and what is in front.
    bool minimized = desktop.minimized(game_window.hwnd);
    auto front = windows::classify_front(desktop, {game_window.pid});
    std::optional<std::string> not_tried = std::visit(
        base::Overload{
            [](const FrontNone&) -> std::optional<std::string> { return "no window is in front"; },
            [&](const FrontGame&) -> std::optional<std::string> {
                if (minimized) return std::nullopt;
                return "the game's process has the front now";
            },
            [](const FrontOther&) -> std::optional<std::string> { return std::nullopt; },
            [&](const auto& other) -> std::optional<std::string> { return left_alone_reason(other); },
        },
        front);
    if (not_tried) return FocusOutcome{fmt::format("not tried: {}", *not_tried), FocusWay::not_in_front};
    auto front_at_start = desktop.foreground_window().value_or(0);
    // A minimized window is restored first.
    if (minimized) steps.push_back(fmt::format("restored (ShowWindowAsync={})", desktop.restore(game_window.hwnd)));
    // The first try.
    auto first = windows::set_foreground_and_wait(desktop, game_window.hwnd, game_window.pid);
    steps.push_back(fmt::format("SetForegroundWindow={}, {}", first.call_ok, first.in_front ? "in front" : "not in front"));
    if (first.in_front) return end(FocusWay::set_foreground);
    // Nothing else came to the front meanwhile.
    if (auto same = windows::check_front_unchanged(desktop, front_at_start, signal_off_text); !same) {
        steps.push_back(fmt::format("stopped before the key 0xE8: {}", same.error()));
        return end();
    }
    // 7. The key.
    std::optional<std::string> key_failed;
    std::string suffix;
    auto both = desktop.send_unassigned_key(false);
    if (both.inserted == 2) {
    } else if (both.inserted == 1) {
        auto release = desktop.send_unassigned_key(true);
        if (release.inserted == 1) {
            suffix = " (its release once more)";
        } else {
            key_failed = fmt::format(
                "SendInput inserted 1 of 2 events ({}), and the release once more did not go in ({}): the key is "
                "released on the next tick",
                windows::windows_error(both.error).text, windows::windows_error(release.error).text);
            state.key_release_owed = true;
        }
    } else {
        key_failed = fmt::format("SendInput inserted {} of 2 events ({})", both.inserted,
                                 windows::windows_error(both.error).text);
    }
    if (key_failed) {
        steps.push_back(fmt::format("key 0xE8 not sent ({}): SetForegroundWindow not asked again", *key_failed));
    } else {
        // The second try, after the key 0xE8.
        auto second = windows::set_foreground_and_wait(desktop, game_window.hwnd, game_window.pid);
        steps.push_back(fmt::format("key 0xE8 sent{}, SetForegroundWindow={}, {}", suffix, second.call_ok,
                                    second.in_front ? "in front" : "not in front"));
        if (second.in_front) return end(FocusWay::key_and_set_foreground);
    }
    // 9. A suspended front process cannot answer UI Automation.
    if (auto now_front = desktop.foreground_window()) {
        auto pid = desktop.window_owner(*now_front).pid;
        if (pid != 0) {
            auto threads = windows::count_suspended_threads(desktop, pid);
            if (!threads) {
                steps.push_back(fmt::format("the front process's threads not read ({})", threads.error()));
            } else if (threads->threads > 0 && threads->suspended == threads->threads) {
                auto path = windows::process_image_path(desktop, pid);
                auto exe = path ? i18n::exe_file_name(*path) : fmt::format("exe not read ({})", path.error().text);
                steps.push_back(fmt::format("UI Automation skipped: the window in front belongs to a suspended process "
                                            "({}, pid {}, {}/{} threads suspended), which cannot answer it",
                                            exe, pid, threads->suspended, threads->threads));
                return end();
            }
        }
    }
    if (auto same = windows::check_front_unchanged(desktop, front_at_start, signal_off_text); !same) {
        steps.push_back(fmt::format("stopped before UI Automation: {}", same.error()));
        return end();
    }
    // The last try, through UI Automation.
    if (!has_uia) {
        steps.push_back("UI Automation unavailable");
        return end();
    }
    auto uia = windows::uia_focus_and_wait(desktop, game_window.hwnd, game_window.pid);
    if (auto* failed = std::get_if<windows::UiaFailed>(&uia)) {
        steps.push_back(fmt::format("UI Automation SetFocus: {}", failed->text));
        return end();
    }
    if (auto* done = std::get_if<windows::UiaDone>(&uia); done && done->in_front) {
        steps.push_back("UI Automation SetFocus ok, in front");
        return end(FocusWay::ui_automation);
    }
    if (std::holds_alternative<windows::UiaNotTried>(uia)) {
        steps.push_back("UI Automation unavailable");
        return end();
    }
    steps.push_back("UI Automation SetFocus ok, not in front");
    return end();
}

void run_focus_step(SupervisorState& state, Instant now, const TickSnapshot& look, HelperContext& context,
                    HelperLog& log) {
    const auto& game_window = look.game_window;
    bool front_is_game = std::holds_alternative<FrontGame>(look.front);
    // 1. The always-on-top mark goes with the situation that made it.
    if (state.topmost) {
        if (!game_window) place_below_front(state, now, "the game's window is gone", context.session_id, log);
        else if (game_window->hwnd != state.topmost->target.hwnd)
            place_below_front(state, now, "the game's window changed", context.session_id, log);
        else if (!front_is_game) place_below_front(state, now, "the game left the front", context.session_id, log);
    }
    if (!(front_is_game && game_window && !game_window->minimized)) {
        state.over_game_text.reset();
        state.raise_next_at.reset();
        state.raises_in_a_row = 0;
    }
    // 3. The choice.
    if (!game_window) {
        note_focus_left_alone(state, "no game window to bring forward", log);
        return;
    }
    if (auto reason = left_alone_reason(look.front)) {
        note_focus_left_alone(state, std::move(reason), log);
        return;
    }
    std::string front_description;
    WindowHandle front_window = 0;
    if (auto* other = std::get_if<FrontOther>(&look.front)) {
        front_description = other->exe_name;
        front_window = other->window;
    } else if (game_window->minimized) {
        front_description = "the game itself";
        front_window = game_window->hwnd;
    } else {
        // 5. The game is in front.
        if (state.focus_refused_tries > 0) {
            helper_log(log, LogLevel::Info,
                       fmt::format("the game is in front again after {} refused tries", state.focus_refused_tries));
        }
        clear_refusals(state);
        note_focus_left_alone(state, std::nullopt, log);
        raise_game_window(state, *game_window, look.game_pids, context.session_id, now, log);
        return;
    }
    // 4. The focus try.
    note_focus_left_alone(state, std::nullopt, log);
    if (state.focus_refused_front && *state.focus_refused_front != front_window) {
        helper_log(log, LogLevel::Debug,
                   fmt::format("another window is in front now ({}): focus tries start over after {} refused",
                               front_description, state.focus_refused_tries));
        clear_refusals(state);
    } else if (state.focus_next_try_at && now < *state.focus_next_try_at) {
        return;
    }
    std::string minimized = game_window->minimized ? ", the game minimized" : "";
    if (!recheck_allow_signal(state, now,
                              fmt::format("bringing the game's window to the front ({} in front{})", front_description,
                                          minimized),
                              log)) {
        return;
    }
    bool owed_before = state.key_release_owed;
    auto outcome = bring_game_to_front(state, context.session_id, state.record, context.uia != nullptr, *game_window);
    state.dirty = true;
    if (state.key_release_owed && !owed_before) {
        helper_log(log, LogLevel::Warn,
                   "key 0xE8 is down: its release did not go in; it is sent again on every tick until it does");
    }
    if (outcome.way != FocusWay::not_in_front) {
        std::string_view how;
        switch (outcome.way) {
            case FocusWay::set_foreground:
                ++state.focus_set_foreground;
                how = "SetForegroundWindow";
                break;
            case FocusWay::key_and_set_foreground:
                ++state.focus_key_and_set_foreground;
                how = "an unassigned key (0xE8) and SetForegroundWindow";
                break;
            default:
                ++state.focus_uia;
                how = "UI Automation SetFocus";
                break;
        }
        helper_log(log, LogLevel::Info,
                   fmt::format("focus back on the game via {} ({} was in front{}; {} refused tries before): {}", how,
                               front_description, minimized, state.focus_refused_tries, outcome.text));
        clear_refusals(state);
        return;
    }
    auto n = ++state.focus_refused_tries;
    auto delay = refusal_delay(n);
    state.focus_next_try_at = now + delay;
    state.focus_refused_front = front_window;
    ++state.focus_refused;
    helper_log(log, n == 1 ? LogLevel::Warn : LogLevel::Info,
               fmt::format("focus refused (try {}, {} in front{}): {}; in front: {}; next try in {}", n,
                           front_description, minimized, outcome.text, describe_window(front_window),
                           format_secs(delay)));
}

}  // namespace halvern::game_helper
