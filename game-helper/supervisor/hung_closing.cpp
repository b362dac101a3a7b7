/*
 * Begins the closing of a hung game. Each game pid of the look is first confirmed as the game's,
 * then the visible windows of the confirmed processes are sent WM_CLOSE, and the result is kept in
 * state.hung_closing. Nothing here waits or terminates: the identities, times and phase left there
 * are what a later step has to go on. The allow signal is checked before anything is touched and
 * read again before each message, so turning it off midway stops the rest.
 */
#include "game-helper/supervisor/hung_closing.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "game-helper/supervisor/allow_signal.hpp"
#include "game-helper/supervisor/desktop_access.hpp"
#include "game-helper/windows/desktop_windows.hpp"
#include "game-helper/windows/processes.hpp"
#include "game-helper/windows/texts.hpp"

namespace halvern::game_helper {

namespace {

// An empty pid asks for the helper's own level. A failed read becomes part of the text, so an
// unreadable token costs a note and does not stop the closing.
std::string integrity_of(platform::HelperDesktop& desktop, std::optional<std::uint32_t> pid) {
    auto rid = windows::token_integrity_rid(desktop, pid);
    if (!rid) return fmt::format("not read ({})", rid.error());
    return windows::integrity_level_text(*rid);
}

}  // namespace

void close_hung_game(SupervisorState& state, Instant now, const TickSnapshot& look, HelperContext& context,
                     HelperLog& log) {
    // This time is the trigger: without it there is no hang to act on. It is cleared below once a
    // closing starts, so the next call does nothing until it is set again.
    if (!state.window_gone_since) return;
    // Only while the allow signal still stands.
    if (!recheck_allow_signal(state, now,
                              fmt::format("closing the hung game (WM_CLOSE to the windows of pids {})",
                                          pid_list_text(look.game_pids)),
                              log)) {
        return;
    }
    auto& desktop = helper_desktop();
    auto gone_since = *state.window_gone_since;
    // Copied out first, because the texts and window_went_at still need it. A refused signal check
    // has returned before this reset.
    state.window_gone_since.reset();
    std::string description;
    if (state.window_gone_process_runs) {
        description = fmt::format("its window has been gone {} and the process that showed it (pid {}) runs",
                                  format_secs(span(gone_since, now)), state.window_owner_pid.value_or(0));
    } else {
        // A launch exe sighting from before gone_since does not count. With gone_since at 100 s
        // and now at 190 s, a sighting at 130 s reads as gone 60 s ago, while one at 90 s reads as
        // none seen.
        auto loaders = state.new_loaders_seen_at && *state.new_loaders_seen_at >= gone_since
                           ? fmt::format("its launch exe gone {} ago", format_secs(span(*state.new_loaders_seen_at, now)))
                           : std::string("no launch exe seen running");
        description = fmt::format("no game window {} after the launch, {}", format_secs(span(gone_since, now)), loaders);
    }
    helper_log(log, LogLevel::Warn,
               fmt::format("the game hangs: {} (game pids {}{}; {}) — closing it: WM_CLOSE to its windows, "
                           "TerminateProcess if it is still there after {}",
                           description, pid_list_text(look.game_pids),
                           look.unreadable_pids.empty()
                               ? std::string()
                               : fmt::format("; unreadable pids {} are not touched", pid_list_text(look.unreadable_pids)),
                           describe_game_windows(look.other_windows), format_secs(kTerminateAfter)));
    // 4. Confirmation, in the order of the game's pids.
    std::vector<ProcessIdentity> targets;
    std::vector<std::string> confirmed_texts, left_alone;
    std::vector<std::uint32_t> confirmed;
    for (auto pid : look.game_pids) {
        auto id = windows::identify_process(desktop, context.session_id, state.record, pid);
        // A pid that cannot be confirmed is left alone with its reason: it gets no message and no
        // place among the targets. One failure does not stop the others.
        if (!id) {
            left_alone.push_back(fmt::format("pid {} ({})", pid, id.error()));
            continue;
        }
        // The path is read here because id is moved into targets below.
        confirmed_texts.push_back(fmt::format("pid {} ({})", pid, id->exe_path));
        confirmed.push_back(pid);
        targets.push_back(std::move(*id));
    }
    // 5. Integrity notes, once a process.
    auto& logged = context.integrity_logged_pids;
    // Forgets pids not confirmed this time, so a number Windows reuses later gets its own note.
    // With {10, 20} logged and {20, 30} confirmed, {20} remains, 30 gets a note and the list ends
    // as {20, 30}.
    std::erase_if(logged, [&](std::uint32_t p) { return std::find(confirmed.begin(), confirmed.end(), p) == confirmed.end(); });
    std::vector<std::string> notes;
    std::optional<std::string> own;
    for (auto pid : confirmed) {
        if (std::find(logged.begin(), logged.end(), pid) != logged.end()) continue;
        // Read at most once a call, and only when some pid still needs a note.
        if (!own) own = integrity_of(desktop, std::nullopt);
        notes.push_back(fmt::format("integrity level of pid {}: {}; of the helper: {}", pid, integrity_of(desktop, pid), *own));
        logged.push_back(pid);
    }
    // 6. and 7. The sweep.
    auto listed = windows::collect_visible_windows(desktop, confirmed);
    // Holds each window's outcome until the sweep is over. Class and title are taken before the
    // message, since the window may be gone after it.
    struct Sent {
        windows::VisibleWindow window;
        std::string cls, title, result;
        bool posted = false;
    };
    std::vector<Sent> sent;
    for (const auto& w : listed) {
        Sent s{w, desktop.window_class(w.hwnd), desktop.window_title(w.hwnd), {}, false};
        auto reading = read_allow_signal();
        if (!is_set(reading)) {
            s.result = fmt::format("not posted (the app's signal went off right before it: {})",
                                   describe_allow_reading(reading));
        } else if (desktop.window_owner(w.hwnd).pid != w.pid) {
            // A handle can be closed and given to another process's window after the listing, so
            // the owner is compared once more before posting.
            s.result = "not posted (the window was gone before the message)";
        } else if (auto posted = desktop.post_close(w.hwnd); !posted) {
            // Read only after a refusal, to show in the log whose window it was and whether
            // Windows held it for hung.
            auto owner = desktop.window_owner(w.hwnd);
            s.result = fmt::format("not posted ({}; the window's thread {} of pid {}, IsHungAppWindow: {})",
                                   windows::windows_error(posted.error()).text, owner.thread, owner.pid,
                                   desktop.hung(w.hwnd) ? "yes" : "no");
        } else {
            s.result = "posted";
            s.posted = true;
        }
        sent.push_back(std::move(s));
    }
    // 8. The log, in this order.
    helper_log(log, LogLevel::Info,
               fmt::format("closing: {}{}", confirmed.empty() ? std::string("no process confirmed the game's") : fmt::format("{}", fmt::join(confirmed_texts, ", ")),
                           left_alone.empty() ? std::string() : fmt::format("; left alone: {}", fmt::join(left_alone, ", "))));
    for (const auto& n : notes) helper_log(log, LogLevel::Debug, fmt::format("closing: {}", n));
    for (const auto& s : sent) {
        helper_log(log, s.posted ? LogLevel::Info : LogLevel::Warn,
                   fmt::format("WM_CLOSE to window {} of pid {} (class {}, title {}): {}", windows::hwnd_text(s.window.hwnd),
                               s.window.pid, s.cls, s.title, s.result));
    }
    if (listed.empty()) {
        if (!confirmed.empty()) {
            helper_log(log, LogLevel::Info,
                       fmt::format("no visible window of the game's processes to send WM_CLOSE to: TerminateProcess "
                                   "after {}",
                                   format_secs(kTerminateAfter)));
        } else {
            helper_log(log, LogLevel::Warn,
                       "none of the game's processes was confirmed for closing: nothing more is tried until they go, its "
                       "window comes back or the session ends");
        }
    }
    // The closing begins.
    HungClosing closing;
    // All the look's game pids go here, but only confirmed ones into targets: with 10 confirmed
    // and 20 not, pids is {10, 20} and targets holds 10 alone.
    closing.pids = look.game_pids;
    closing.targets = std::move(targets);
    closing.began_at = now;
    // follow_game_lifetime takes this as the moment the game was gone, so the time spent closing
    // does not lengthen its run.
    closing.window_went_at = state.window_gone_process_runs ? gone_since : now;
    // Decided by confirmation, not by whether a message was posted: a confirmed process without a
    // visible window still enters WmCloseSent.
    closing.phase = confirmed.empty() ? ClosePhase{CloseRefused{}} : ClosePhase{WmCloseSent{}};
    closing.for_lost_window = state.window_gone_process_runs;
    state.hung_closing = std::move(closing);
    state.dirty = true;
}

}  // namespace halvern::game_helper
