#include "input/game_guard/game_guard.hpp"

#include <cmath>
#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/overload.hpp"
#include "base/saturating.hpp"
#include "input/game_guard/key_names.hpp"
#include "input/keys/keys.hpp"
#include "input/keys/window_process.hpp"

namespace halvern::input {
namespace {

constexpr const char* kGuard = "halvern_input::game_guard";

using capture::hwnd_text;
namespace in = protocol::input;

std::string window_text(std::optional<platform::WindowId> w) { return w ? hwnd_text(*w) : std::string("-"); }

bool is_win_key(std::string_view code) {
    return code == "OSLeft" || code == "OSRight" || code == "MetaLeft" || code == "MetaRight";
}

template <class Map>
bool any_key_held(const Map& keys, std::string_view a, std::string_view b) {
    return keys.contains(a) || keys.contains(b);
}

template <class Map>
bool win_in(const Map& keys) {
    return any_key_held(keys, "OSLeft", "OSRight") || any_key_held(keys, "MetaLeft", "MetaRight");
}

void bump(std::uint32_t& counter) { counter = base::saturating_inc(counter); }

std::string or_unknown(const OrErrorText<std::string>& v) {
    return v ? *v : fmt::format("unknown ({})", v.error());
}
std::string or_unknown(const OrErrorText<bool>& v) {
    return v ? std::string(*v ? "true" : "false") : fmt::format("unknown ({})", v.error());
}

// The window under a pixel, its top-level window and both owners.
struct PointOwners {
    platform::WindowId window = 0, top_level = 0;
    std::uint32_t window_pid = 0, top_level_pid = 0;
};

std::expected<PointOwners, std::string> window_at_point(GuardEnv& env, std::int32_t x, std::int32_t y) {
    const auto at = env.windows.window_from_point(x, y);
    if (!at || at->window == 0) return std::unexpected(fmt::format("WindowFromPoint({}, {}): no window there", x, y));
    PointOwners o;
    o.window = at->window;
    o.top_level = at->top_level != 0 ? at->top_level : at->window;
    o.window_pid = env.processes.window_process_id(o.window);
    o.top_level_pid = o.top_level == o.window ? o.window_pid : env.processes.window_process_id(o.top_level);
    return o;
}

bool belongs_to(const PointOwners& o, std::uint32_t pid) {
    return pid != 0 && (o.window_pid == pid || o.top_level_pid == pid);
}

}  // namespace

std::string_view look_name(const std::optional<GameLook>& look) {
    if (!look) return "-";
    switch (look->look) {
        case Look::desktop: return "desktop";
        case Look::focused: return "focused";
        case Look::unfocused: return look->armed ? "armed" : "unfocused";
        case Look::not_shown: return "not_shown";
    }
    return "-";
}

std::string key_name_for_log(std::string_view code, protocol::KeyOrigin src) {
    const bool ours = src == protocol::KeyOrigin::Cell || src == protocol::KeyOrigin::Sheet;
    if (ours || modifier_code(code) || code == "F4" || code == "Tab" || code == "Escape") return std::string(code);
    return "-";
}

void GameGuard::start_account(base::Instant now) {
    if (!account_.start) account_.start = now;
}

HeldSummary GameGuard::summarize_held_keys() const {
    HeldSummary s;
    for (const auto& [code, source] : key_log_.held()) {
        if (modifier_code(code)) {
            ++s.mods;
        } else {
            ++s.keys;
        }
        if (source == KeySource::untagged) {
            ++s.other;
        } else {
            if (!s.ours.empty()) s.ours += ' ';
            s.ours += code;
        }
    }
    if (s.ours.empty()) s.ours.push_back('-');
    return s;
}

LookUpdate GameGuard::update_game_look(const std::optional<GameTarget>& target, GuardEnv& env, base::Instant now) {
    LookUpdate u;
    if (!target) {
        u.look.look = Look::desktop;
    } else if (const auto* hidden = std::get_if<GameNotShown>(&*target)) {
        u.look.look = Look::not_shown;
        u.look.state = hidden->state;
    } else {
        const auto& shown = std::get<GameShown>(*target);
        u.game_pid = shown.pid;
        u.game_window = shown.window;
        u.foreground = env.windows.foreground_window();
        if (u.foreground && *u.foreground == shown.window) {
            u.look.look = Look::focused;
        } else {
            u.look.look = Look::unfocused;
            u.look.armed = armed_window_ && u.foreground && *armed_window_ == *u.foreground;
        }
    }
    if (!(u.look.look == Look::unfocused && u.look.armed)) armed_window_.reset();

    const std::optional<GameLook> old = look_;
    const std::uint32_t old_pid = game_pid_;
    const platform::WindowId old_window = game_window_;
    const std::optional<platform::WindowId> old_foreground = foreground_;
    look_ = u.look;
    game_pid_ = u.game_pid;
    game_window_ = u.game_window;
    foreground_ = u.foreground;

    if (old && old->look == u.look.look) {
        bool same = true;
        switch (u.look.look) {
            case Look::desktop: break;
            case Look::focused: same = old_window == u.game_window; break;
            case Look::unfocused:
                same = old_pid == u.game_pid && old->armed == u.look.armed && old_window == u.game_window &&
                       old_foreground == u.foreground;
                break;
            case Look::not_shown: same = old->state == u.look.state; break;
        }
        if (same) return u;
    }

    if (covered_) {
        HLOG_DEBUG(kGuard,
                   "game input: no longer taken as covered: the game's look changed (the focus watch reports the "
                   "look as it is)",
                   {"from", look_name(old)}, {"to", look_name(u.look)}, {"top_level", hwnd_text(covered_->top_level)},
                   {"pid", covered_->pid});
        covered_.reset();
    }
    const bool old_desktop = old && old->look == Look::desktop;
    if (u.look.look == Look::desktop || old_desktop) pointer_target_.reset();
    const bool leaving_armed = old && old->look == Look::unfocused && old->armed;
    std::optional<base::Instant> click_at;
    if (leaving_armed) click_at = std::exchange(last_activation_, std::nullopt);

    u.released = old && u.look.look != Look::desktop &&
                 (old_desktop || (old->look == Look::focused && u.look.look != Look::focused));
    const HeldSummary held = summarize_held_keys();
    const std::uint32_t held_buttons = env.count_held_buttons ? env.count_held_buttons() : 0;
    if (u.released) {
        passed_keys_.clear();
        key_log_.clear_held();
        start_account(now);
        bump(account_.releases);
    }
    log_look_line(old, u, held, held_buttons, env);

    const bool old_focused = old && old->look == Look::focused;
    const bool old_unfocused = old && old->look == Look::unfocused;
    if (old_focused && u.look.look == Look::unfocused) {
        key_log_.report_recent_keys("the game's window lost the front", now);
    } else if ((old_focused || old_unfocused) && u.look.look == Look::not_shown) {
        key_log_.report_recent_keys("the game's window is no longer shown (gone, minimized or not captured)", now);
    }
    if (leaving_armed && u.look.look == Look::focused) {
        HLOG_DEBUG(kGuard,
                   "game input: the game has the front again after an armed spell (after_activation=false: something "
                   "else brought it — the helper, someone at the PC)",
                   {"window", hwnd_text(u.game_window)}, {"was_in_front", window_text(old_foreground)},
                   {"after_activation", click_at.has_value()},
                   {"click_ms_before", click_at ? base::whole_ms(now - *click_at) : std::uint64_t{0}});
    }
    return u;
}

void GameGuard::log_look_line(const std::optional<GameLook>& old, const LookUpdate& u, const HeldSummary& held,
                              std::uint32_t held_buttons, GuardEnv& env) {
    const std::string_view from = look_name(old);
    switch (u.look.look) {
        case Look::desktop:
            HLOG_DEBUG(kGuard, "game input: game-only mode is off: input goes to the desktop as before", {"from", from});
            return;
        case Look::focused:
            HLOG_DEBUG(kNames,
                       "game input: the game's window has the front: input goes to it (released=true: releases were "
                       "sent whether or not anything was held; held_* say what was)",
                       {"from", from}, {"window", hwnd_text(u.game_window)}, {"released", u.released},
                       {"held_keys", held.keys}, {"held_mods", held.mods}, {"held_buttons", held_buttons},
                       {"held_ours", held.ours}, {"held_other", held.other});
            return;
        case Look::not_shown:
            HLOG_DEBUG(kNames,
                       "game input: the game's window cannot take input (not shown, or not captured yet): only "
                       "releases go through (released=true: releases were sent whether or not anything was held; "
                       "held_* say what was)",
                       {"from", from}, {"state", capture::state_name(u.look.state)}, {"released", u.released},
                       {"held_keys", held.keys}, {"held_mods", held.mods}, {"held_buttons", held_buttons},
                       {"held_ours", held.ours}, {"held_other", held.other});
            return;
        case Look::unfocused: break;
    }
    if (!u.foreground) {
        HLOG_DEBUG(kNames,
                   "game input: no window has the front: input is held back (releases pass; released=true: releases "
                   "were sent whether or not anything was held; held_* say what was)",
                   {"from", from}, {"game", hwnd_text(u.game_window)}, {"released", u.released},
                   {"held_keys", held.keys}, {"held_mods", held.mods}, {"held_buttons", held_buttons},
                   {"held_ours", held.ours}, {"held_other", held.other});
        return;
    }
    const std::uint32_t fg_pid = env.processes.window_process_id(*u.foreground);
    if (fg_pid != 0 && fg_pid == u.game_pid) {
        HLOG_DEBUG(kNames,
                   "game input: another window of the game's own process has the front (a dialog?): input is held "
                   "back (releases pass; released=true: releases were sent whether or not anything was held; held_* "
                   "say what was)",
                   {"from", from}, {"game", hwnd_text(u.game_window)}, {"foreground", hwnd_text(*u.foreground)},
                   {"pid", u.game_pid}, {"released", u.released}, {"held_keys", held.keys}, {"held_mods", held.mods},
                   {"held_buttons", held_buttons}, {"held_ours", held.ours}, {"held_other", held.other});
        return;
    }
    const WindowProcessFacts facts = window_process_info(env.processes, *u.foreground);
    HLOG_DEBUG(kNames,
               "game input: another window has the front: input is held back (releases pass) until the game has it "
               "again; armed=true: the game was asked back and this window kept the front, so a press asks for an "
               "activation click (released=true: releases were sent whether or not anything was held; held_* say "
               "what was)",
               {"from", from}, {"game", hwnd_text(u.game_window)}, {"foreground", hwnd_text(*u.foreground)},
               {"pid", facts.process_id}, {"exe", or_unknown(facts.exe)}, {"elevated", or_unknown(facts.elevated)},
               {"armed", u.look.armed}, {"released", u.released}, {"held_keys", held.keys}, {"held_mods", held.mods},
               {"held_buttons", held_buttons}, {"held_ours", held.ours}, {"held_other", held.other});
}

void GameGuard::hold_back(const protocol::InputMessage& event, std::string_view why, base::Instant now) {
    start_account(now);
    if (std::holds_alternative<in::Move>(event) || std::holds_alternative<in::Rel>(event)) {
        bump(account_.moves_dropped);
        HLOG_TRACE(kGuard, "game input: held back", {"kind", "move"}, {"why", why});
    } else if (const auto* down = std::get_if<in::Down>(&event)) {
        bump(account_.presses_dropped);
        const auto level = gate_.admit(now, "press dropped") ? log::Level::Debug : log::Level::Trace;
        HLOG_DYN(level, kGuard, "game input: press dropped", {"button", down->b}, {"why", why});
    } else if (std::holds_alternative<in::Key>(event)) {
        bump(account_.keys_dropped);
        HLOG_TRACE(kGuard, "game input: held back", {"kind", "key"}, {"why", why});
    } else {
        bump(account_.other_dropped);
        HLOG_TRACE(kGuard, "game input: held back", {"kind", "other"}, {"why", why});
    }
}

void GameGuard::note_book_full(std::string_view which, base::Instant now) {
    start_account(now);
    if (which == "held") bump(account_.keys_dropped);
    if (!book_full_said_) {
        book_full_said_ = true;
        HLOG_WARN(kGuard,
                  "game input: the guard's book of keys is full (a flood of distinct keys): a new key's press is "
                  "dropped (held) or blocked without booking it (blocked); said once until the guard resets, the rest "
                  "counted",
                  {"which", which}, {"cap", kBook});
        return;
    }
    HLOG_TRACE(kGuard, "game input: the guard's book of keys is full", {"which", which});
}

void GameGuard::flush_if_second(base::Instant now) {
    if (account_.start && now > *account_.start && now - *account_.start >= std::chrono::seconds(1)) {
        flush_guard_account(now, "second");
    }
    key_log_.flush_if_second(now);
}

void GameGuard::flush_guard_account(base::Instant now, std::string_view why) {
    const Account a = std::exchange(account_, Account{});
    if (!a.start) return;
    if (a.moves_dropped == 0 && a.presses_dropped == 0 && a.presses_off_game == 0 && a.keys_dropped == 0 &&
        a.keys_blocked == 0 && a.other_dropped == 0 && a.focus_attempts == 0 && a.activations == 0 &&
        a.activations_refused == 0 && a.releases == 0) {
        return;
    }
    HLOG_DEBUG(kGuard, "game input", {"why", why}, {"window_ms", base::whole_ms(now - *a.start)}, {"look", look_name(look_)},
               {"covered", covered_.has_value()}, {"moves_dropped", a.moves_dropped},
               {"presses_dropped", a.presses_dropped}, {"presses_off_game", a.presses_off_game},
               {"keys_dropped", a.keys_dropped}, {"keys_blocked", a.keys_blocked}, {"other_dropped", a.other_dropped},
               {"focus_attempts", a.focus_attempts}, {"focus_won", a.focus_won}, {"activations", a.activations},
               {"activations_refused", a.activations_refused}, {"releases", a.releases});
}

void GameGuard::reset_game_guard(std::string_view why, base::Instant now) {
    flush_guard_account(now, why);
    key_log_.flush_key_sheet(now, why);
    *this = GameGuard{};
    HLOG_TRACE(kGuard, "game input: guard reset", {"why", why});
}

void GameGuard::clear_guard_books() {
    passed_keys_.clear();
    blocked_keys_.clear();
    key_log_.clear_held();
}

void GameGuard::log_text_route(std::string_view route, std::string_view reason, std::string_view foreground) {
    if (text_route_ && text_route_->first == route && text_route_->second == reason) {
        HLOG_TRACE(kGuard, "text route", {"route", route}, {"reason", reason});
        return;
    }
    text_route_ = std::pair{std::string(route), std::string(reason)};
    HLOG_DEBUG(kGuard, "text route", {"route", route}, {"reason", reason}, {"foreground", foreground});
}


Verdict GameGuard::text_route(const in::Text& text, GuardEnv& env) {
    if (text.game.value_or(false)) {
        log_text_route("driver", "the viewer's game mode marked it (text.game)", "-");
        return Verdict::pass;
    }
    const auto facts = env.foreground_elevation ? env.foreground_elevation() : std::nullopt;
    if (!facts || !facts->elevated) {
        log_text_route("unicode", "the foreground window's elevation cannot be read: Unicode SendInput", "-");
        return Verdict::pass;
    }
    const std::string name = facts->exe.value_or("-");
    if (!*facts->elevated) {
        log_text_route("unicode", "an ordinary window: Unicode SendInput", name);
        return Verdict::pass;
    }
    if (facts->agent_elevated.value_or(false)) {
        log_text_route("unicode", "the foreground window runs elevated, and so does the agent: Unicode reaches it",
                       name);
        return Verdict::pass;
    }
    if (env.device_open) {
        log_text_route("driver",
                       "the foreground window runs elevated and the agent does not: Unicode SendInput cannot reach it "
                       "(UIPI), so it is typed through the driver",
                       name);
        return Verdict::pass_as_game_text;
    }
    log_text_route("unicode",
                   "the foreground window runs elevated, but the driver is not open: Unicode, which Windows may drop "
                   "there (UIPI)",
                   name);
    return Verdict::pass;
}

void GameGuard::block_key(const in::Key& key, std::string_view combo, base::Instant now) {
    start_account(now);
    bump(account_.keys_blocked);
    if (blocked_keys_.size() < kBook || blocked_keys_.contains(key.code)) {
        blocked_keys_.insert_or_assign(key.code, true);
    } else {
        note_book_full("blocked", now);
    }
    if (gate_.admit(now, "key blocked")) {
        HLOG_DEBUG(kNames, "game input: key blocked: it would leave the game's window (its release is dropped with it)",
                   {"key", key_name_for_log(key.code, key.src)}, {"combo", combo},
                   {"src", key_origin_log_text(key.src)});
    } else {
        HLOG_TRACE(kNames, "game input: key blocked", {"combo", combo});
    }
}

Verdict GameGuard::key_press_focused(const in::Key& key, base::Instant now) {
    const std::string_view code = key.code;
    if (passed_keys_.contains(code)) return Verdict::pass;
    if (passed_keys_.size() >= kBook) {
        note_book_full("held", now);
        return Verdict::held_back;
    }
    if (blocked_keys_.contains(code)) {
        HLOG_TRACE(kNames, "game input: a repeat of a blocked key dropped", {"key", key_name_for_log(code, key.src)},
                   {"src", key_origin_log_text(key.src)});
        return Verdict::held_back;
    }
    std::optional<std::string_view> combo;
    bool alt_f4 = false;
    if (is_win_key(code)) {
        combo = "Win";
    } else if (win_in(passed_keys_) || win_in(blocked_keys_)) {
        combo = "Win+key";
    } else if (code == "F4" || code == "Tab" || code == "Escape") {
        // Only these three make a combination with the modifiers held before them.
        const bool alt = any_key_held(passed_keys_, "AltLeft", "AltRight");
        const bool ctrl = any_key_held(passed_keys_, "ControlLeft", "ControlRight");
        if (code == "F4" && alt) {
            alt_f4 = true;
        } else if (code == "Tab" && alt) {
            combo = "Alt+Tab";
        } else if (code == "Escape" && ctrl) {
            combo = any_key_held(passed_keys_, "ShiftLeft", "ShiftRight") ? "Ctrl+Shift+Esc" : "Ctrl+Esc";
        } else if (code == "Escape" && alt) {
            combo = "Alt+Esc";
        }
    } else if (code == "AltLeft" || code == "AltRight") {
        if (passed_keys_.contains("Tab")) {
            combo = "Alt+Tab";
        } else if (passed_keys_.contains("Escape")) {
            combo = "Alt+Esc";
        } else if (passed_keys_.contains("F4")) {
            alt_f4 = true;
        }
    } else if ((code == "ControlLeft" || code == "ControlRight") && passed_keys_.contains("Escape")) {
        combo = "Ctrl+Esc";
    }
    if (alt_f4) {
        alt_f4_passed_ = true;
        HLOG_DEBUG(kNames,
                   "game input: Alt+F4 passes — not blocked for anyone, a guest too (the owner, 6 Oct); it may close "
                   "the game's window",
                   {"key", key_name_for_log(code, key.src)}, {"src", key_origin_log_text(key.src)});
    } else if (combo) {
        block_key(key, *combo, now);
        return Verdict::held_back;
    }
    passed_keys_.insert_or_assign(code, true);
    return Verdict::pass;
}

Verdict GameGuard::press_focused(const in::Down& down, const GameShown& shown,
                                                               GuardEnv& env, base::Instant now) {
    const auto point = env.landing_point ? env.landing_point() : std::nullopt;
    if (!point) {
        start_account(now);
        bump(account_.presses_off_game);
        const auto level = gate_.admit(now, "press dropped") ? log::Level::Debug : log::Level::Trace;
        HLOG_DYN(level, kGuard, "game input: press dropped: where it would land cannot be read (the cursor is unreadable)",
                 {"button", down.b});
        return Verdict::held_back;
    }
    const auto [px, py] = *point;
    const auto owners = window_at_point(env, px, py);
    if (!owners) {
        start_account(now);
        bump(account_.presses_off_game);
        const auto level = gate_.admit(now, "press dropped") ? log::Level::Debug : log::Level::Trace;
        HLOG_DYN(level, kGuard, "game input: press dropped: the window under it cannot be read", {"button", down.b},
                 {"px", px}, {"py", py}, {"error", owners.error()});
        return Verdict::held_back;
    }
    if (belongs_to(*owners, shown.pid)) {
        HLOG_TRACE(kGuard, "game input: press onto the game's window", {"button", down.b}, {"px", px}, {"py", py});
        if (covered_) {
            HLOG_DEBUG(kGuard,
                       "game input: no longer covered: a press landed on the game's window (the viewer is told "
                       "`focused` again)",
                       {"button", down.b}, {"px", px}, {"py", py}, {"was_top_level", hwnd_text(covered_->top_level)},
                       {"was_pid", covered_->pid});
            covered_.reset();
        }
        return Verdict::pass;
    }
    start_account(now);
    bump(account_.presses_off_game);
    if (covered_ && covered_->top_level == owners->top_level && covered_->pid == owners->top_level_pid) {
        if (gate_.admit(now, "press dropped")) {
            HLOG_DEBUG(kGuard, "game input: press dropped: another program's window is over the game there (still covered)",
                       {"button", down.b}, {"px", px}, {"py", py}, {"window", hwnd_text(owners->window)},
                       {"top_level", hwnd_text(owners->top_level)}, {"pid", owners->top_level_pid},
                       {"game_pid", shown.pid});
        } else {
            HLOG_TRACE(kGuard, "game input: press dropped (still covered)", {"button", down.b});
        }
        return Verdict::held_back;
    }
    const std::string was = covered_ ? hwnd_text(covered_->top_level) : std::string("-");
    covered_ = Covered{owners->top_level, owners->top_level_pid};
    const WindowProcessFacts facts = window_process_info(env.processes, owners->top_level);
    HLOG_DEBUG(kGuard,
               "game input: press dropped: another program's window is over the game there while the game has the "
               "front: taken as covered, so the focus watch tells the viewer `unfocused` until a press lands on the "
               "game or its look changes (the game helper raises the game above it)",
               {"button", down.b}, {"px", px}, {"py", py}, {"window", hwnd_text(owners->window)},
               {"top_level", hwnd_text(owners->top_level)}, {"pid", owners->top_level_pid},
               {"exe", or_unknown(facts.exe)}, {"elevated", or_unknown(facts.elevated)},
               {"game", hwnd_text(shown.window)}, {"game_pid", shown.pid}, {"was_top_level", was});
    return Verdict::held_back;
}

void GameGuard::unfocused(const protocol::InputMessage& event, const LookUpdate& look, const GameShown* shown,
                          GuardEnv& env, base::Instant now) {
    if (!last_focus_attempt_ || now < *last_focus_attempt_ || now - *last_focus_attempt_ >= kFocusEvery) {
        last_focus_attempt_ = now;
        start_account(now);
        bump(account_.focus_attempts);
        const bool accepted = env.windows.set_foreground_window(look.game_window);
        const auto front = env.windows.foreground_window();
        const bool in_front = front && *front == look.game_window;
        if (in_front) bump(account_.focus_won);
        HLOG_DEBUG(kGuard,
                   "game input: SetForegroundWindow on the game's window (the viewer's input while another window has "
                   "the front; a refusal flashes its taskbar button)",
                   {"window", hwnd_text(look.game_window)}, {"accepted", accepted}, {"in_front", in_front});
        const bool armed_already = armed_window_ && look.foreground && *armed_window_ == *look.foreground;
        if (!in_front && !armed_already) {
            if (!front) {
                HLOG_DEBUG(kGuard, "game input: not armed for an activation click", {"game", hwnd_text(look.game_window)},
                           {"foreground", "-"},
                           {"why", "no window has the front (the secure desktop, the lock screen or a switch)"});
            } else if (const std::uint32_t pid = env.processes.window_process_id(*front);
                       pid != 0 && pid == look.game_pid) {
                HLOG_DEBUG(kGuard, "game input: not armed for an activation click", {"game", hwnd_text(look.game_window)},
                           {"foreground", hwnd_text(*front)}, {"why", "a window of the game's own process has the front"});
            } else {
                armed_window_ = *front;
                HLOG_DEBUG(kGuard,
                           "game input: armed for an activation click: the game was not brought back while this window "
                           "has the front (taken in by the next look)",
                           {"game", hwnd_text(look.game_window)}, {"foreground", hwnd_text(*front)},
                           {"refused", !accepted});
            }
        }
    }
    if (const auto* down = std::get_if<in::Down>(&event); down && shown && look.look.armed) {
        activation_click(down->b, *shown, env, now);
        return;
    }
    hold_back(event, "another window has the front", now);
}

void GameGuard::activation_click(std::uint8_t button, const GameShown& shown, GuardEnv& env, base::Instant now) {
    start_account(now);
    std::string why;
    ActivationClick click;
    const std::int64_t width = std::int64_t{shown.client.right} - shown.client.left;
    const std::int64_t height = std::int64_t{shown.client.bottom} - shown.client.top;
    const platform::ScreenSize screen = env.windows.primary_screen();
    if (last_activation_ && now >= *last_activation_ && now - *last_activation_ < kClickEvery) {
        why = fmt::format("one came {} ms ago (at most one a second)", base::whole_ms(now - *last_activation_));
    } else if (!pointer_target_) {
        why = "no target of the viewer's pointer yet";
    } else if (!std::isfinite(pointer_target_->first) || !std::isfinite(pointer_target_->second)) {
        why = "the viewer's target is not a number";
    } else if (pointer_target_->first < 0 || pointer_target_->first > 1 || pointer_target_->second < 0 ||
               pointer_target_->second > 1) {
        why = "the viewer's target is outside the game's picture";
    } else if (width <= 0 || height <= 0) {
        why = "the game's client area is empty";
    } else {
        const auto cell = [](double f, std::int64_t size) {
            return std::min<std::int64_t>(size - 1, static_cast<std::int64_t>(std::floor(f * static_cast<double>(size))));
        };
        const std::int64_t px = shown.client.left + cell(pointer_target_->first, width);
        const std::int64_t py = shown.client.top + cell(pointer_target_->second, height);
        if (px < 0 || px >= screen.width || py < 0 || py >= screen.height) {
            why = "the pixel is off the primary monitor";
        } else {
            click.px = static_cast<std::int32_t>(px);
            click.py = static_cast<std::int32_t>(py);
            const auto owners = window_at_point(env, click.px, click.py);
            if (!owners) {
                why = fmt::format("the window at {},{} cannot be read ({})", px, py, owners.error());
            } else if (!belongs_to(*owners, shown.pid)) {
                why = fmt::format("under {},{} is window {} (top-level {}, pid {}), not the game's (pid {})", px, py,
                                  hwnd_text(owners->window), hwnd_text(owners->top_level), owners->top_level_pid,
                                  shown.pid);
            } else {
                click.window = owners->window;
                click.top_level = owners->top_level;
                click.window_pid = owners->window_pid;
                click.top_level_pid = owners->top_level_pid;
            }
        }
    }
    if (!why.empty()) {
        bump(account_.activations_refused);
        if (gate_.admit(now, "activation")) {
            HLOG_DEBUG(kGuard, "game input: no activation click for the viewer's press", {"button", button}, {"why", why});
        } else {
            HLOG_TRACE(kGuard, "game input: no activation click", {"button", button});
        }
        return;
    }
    bump(account_.activations);
    last_activation_ = now;
    click.screen_width = screen.width;
    click.screen_height = screen.height;
    click.game = shown.window;
    click.button = button;
    click_ = click;
    if (gate_.admit(now, "activation")) {
        HLOG_DEBUG(kGuard,
                   "game input: activation click: the viewer's press asks for the game; one click of the agent's at "
                   "the viewer's target, the game's window under it",
                   {"button", button}, {"px", click.px}, {"py", click.py}, {"window", hwnd_text(click.window)},
                   {"top_level", hwnd_text(click.top_level)});
    }
}

Verdict GameGuard::guard_game_input(const protocol::InputMessage& event,
                                                                  const LookUpdate& look, const GameShown* shown,
                                                                  GuardEnv& env, base::Instant now) {
    if (std::holds_alternative<in::Up>(event) || std::holds_alternative<in::ReleaseAll>(event)) return Verdict::pass;
    const auto* key = std::get_if<in::Key>(&event);
    if (key && key->d == 0) {
        if (blocked_keys_.erase(key->code)) {
            HLOG_TRACE(kNames, "game input: a blocked key's release goes with it",
                       {"key", key_name_for_log(key->code, key->src)}, {"src", key_origin_log_text(key->src)});
            return Verdict::held_back;
        }
        if (passed_keys_.erase(key->code)) return Verdict::pass;
        if (is_win_key(key->code) && look.look.look != Look::desktop) {
            HLOG_TRACE(kNames, "game input: a Win release with no press of ours dropped",
                       {"key", key_name_for_log(key->code, key->src)}, {"src", key_origin_log_text(key->src)});
            return Verdict::held_back;
        }
        return Verdict::pass;
    }
    switch (look.look.look) {
        case Look::desktop:
            if (key) {
                if (passed_keys_.size() >= kBook && !passed_keys_.contains(key->code)) {
                    note_book_full("held", now);
                    return Verdict::held_back;
                }
                blocked_keys_.erase(key->code);
                passed_keys_.insert_or_assign(key->code, true);
                return Verdict::pass;
            }
            if (const auto* text = std::get_if<in::Text>(&event)) return text_route(*text, env);
            return Verdict::pass;
        case Look::focused:
            if (!shown) {
                hold_back(event, "no window to confine to", now);
                return Verdict::held_back;
            }
            return std::visit(
                base::Overload{
                    [&](const in::Combo& combo) -> Verdict {
                        start_account(now);
                        bump(account_.keys_blocked);
                        if (gate_.admit(now, "combo blocked")) {
                            HLOG_DEBUG(kNames,
                                       "game input: combo blocked (game-only mode: a system combination leaves the "
                                       "game's window)",
                                       {"combo", combo.name});
                        } else {
                            HLOG_TRACE(kNames, "game input: combo blocked");
                        }
                        return Verdict::held_back;
                    },
                    [&](const in::Text&) -> Verdict {
                        log_text_route("driver",
                                       "game-only mode: text goes to the game by the driver's typing, whatever the "
                                       "viewer's mode",
                                       "-");
                        return Verdict::pass_as_game_text;
                    },
                    [&](const in::Down& down) -> Verdict { return press_focused(down, *shown, env, now); },
                    [&](const in::Key& k) -> Verdict { return key_press_focused(k, now); },
                    [&](const auto&) -> Verdict { return Verdict::pass; },
                },
                event);
        case Look::unfocused:
            unfocused(event, look, shown, env, now);
            return Verdict::held_back;
        case Look::not_shown:
            hold_back(event, capture::state_name(look.look.state), now);
            return Verdict::held_back;
    }
    return Verdict::held_back;
}

}  // namespace halvern::input
