/*
 * Finds the game's window, confirms that it still is the game's, and tells who owns the window in
 * front, all through the HelperDesktop passed in. Nothing is cached here: each call reads the
 * desktop afresh, so an answer can be out of date soon after it is given. find_game_window picks a
 * handle and check_game_window tests a handle picked earlier. The two focus requests share one
 * polling wait, and check_front_unchanged guards the step between them.
 */
#include "game-helper/windows/desktop_windows.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "game-helper/windows/processes.hpp"
#include "game-helper/windows/texts.hpp"
#include "i18n/unicode_text.hpp"

namespace halvern::game_helper::windows {

namespace {

constexpr auto kPollEvery = std::chrono::milliseconds(25);
constexpr auto kForegroundWait = std::chrono::milliseconds(150);
constexpr auto kUiaWait = std::chrono::milliseconds(250);

bool has_pid(const std::vector<std::uint32_t>& pids, std::uint32_t pid) {
    return std::find(pids.begin(), pids.end(), pid) != pids.end();
}

// Whether `pid` owns the window in front, looked at once and then every
// 25 ms; the deadline is tested after each look.
bool wait_front_owned(platform::HelperDesktop& desktop, std::uint32_t pid, std::chrono::milliseconds limit) {
    // Clock and pause both come from `desktop`, so a simulated clock can drive the wait. With a
    // limit of 150 ms and instant looks it looks at 0, 25, 50 and so on up to 150 ms, seven times
    // in all.
    auto deadline = desktop.now() + limit;
    while (true) {
        auto front = desktop.foreground_window();
        // Compared by process, not by handle: another window of the same process in front counts
        // too.
        if (front && desktop.window_owner(*front).pid == pid) return true;
        if (desktop.now() >= deadline) return false;
        desktop.pause(kPollEvery);
    }
}

}  // namespace

std::expected<WindowHandle, std::string> check_game_window(platform::HelperDesktop& desktop, std::uint32_t session_id,
                                                           const Record& record, const GameWindow& window) {
    if (!desktop.is_window(window.hwnd)) return std::unexpected(std::string("the game's window closed before the try"));
    auto owner = desktop.window_owner(window.hwnd).pid;
    // A handle can be reused after its window closes, so an existing window proves little until
    // its owner is compared.
    if (owner != window.pid) {
        return std::unexpected(fmt::format("the window is another process's now (pid {}, the game's {})", owner, window.pid));
    }
    const std::string not_game = "the window is not the game's any more";
    // A pid can be reused as well, so session, exe and class are still checked when the pid
    // matches. A session or path that cannot be read counts as not the game's.
    auto session = desktop.process_session(owner);
    if (!session || *session != session_id) return std::unexpected(not_game);
    auto path = desktop.process_image(owner);
    if (!path || (!i18n::same_exe_path(*path, record.launch_exe) && !i18n::same_exe_path(*path, record.window_exe))) {
        return std::unexpected(not_game);
    }
    if (!same_window_class(desktop.window_class(window.hwnd), record.window_class)) return std::unexpected(not_game);
    return window.hwnd;
}

FrontKind classify_front(platform::HelperDesktop& desktop, const std::vector<std::uint32_t>& game_pids) {
    auto front = desktop.foreground_window();
    if (!front) return FrontNone{};
    auto owner = desktop.window_owner(*front);
    if (owner.pid == 0) return FrontNone{};
    // Tested before the path is read, so a game whose path is unreadable is still recognised by
    // its pid.
    if (has_pid(game_pids, owner.pid)) return FrontGame{};
    auto path = process_image_path(desktop, owner.pid);
    if (!path) return FrontUnreadable{*front, path.error().text};
    auto exe = i18n::exe_file_name(*path);
    if (is_own_app_exe(*path)) return FrontOwnApp{exe};
    // A menu state that cannot be read counts as no menu, which leads to FrontOther.
    if (desktop.in_menu(owner).value_or(false)) return FrontMenuOpen{exe};
    return FrontOther{*front, exe};
}

ForegroundTry set_foreground_and_wait(platform::HelperDesktop& desktop, WindowHandle hwnd, std::uint32_t pid) {
    ForegroundTry out;
    out.call_ok = desktop.set_foreground(hwnd);
    // Waits even when the call was refused, so the two results are independent.
    out.in_front = wait_front_owned(desktop, pid, kForegroundWait);
    return out;
}

UiaFocusResult uia_focus_and_wait(platform::HelperDesktop& desktop, WindowHandle hwnd, std::uint32_t game_pid) {
    if (!desktop.has_ui_automation()) return UiaNotTried{};
    if (auto focused = desktop.uia_set_focus(hwnd); !focused) return UiaFailed{windows_error(focused.error()).text};
    // An accepted request whose window never came to the front is UiaDone with false; UiaFailed is
    // kept for a request that returned an error.
    return UiaDone{wait_front_owned(desktop, game_pid, kUiaWait)};
}

std::expected<void, std::string> check_front_unchanged(platform::HelperDesktop& desktop, WindowHandle expected,
                                                       const std::function<std::optional<std::string>()>& signal_off) {
    if (auto off = signal_off()) return std::unexpected(fmt::format("the app's signal went off: {}", *off));
    // No window in front becomes 0, which differs from any real handle but equals an `expected` of
    // 0.
    auto now = desktop.foreground_window().value_or(0);
    if (now != expected) {
        return std::unexpected(
            fmt::format("another window has the front now ({}, was {})", hwnd_text(now), hwnd_text(expected)));
    }
    return {};
}

std::expected<platform::WindowRect, std::string> window_frame(platform::HelperDesktop& desktop, WindowHandle hwnd) {
    auto r = desktop.frame(hwnd);
    if (!r) return std::unexpected(fmt::format("frame not read ({})", windows_error(r.error()).text));
    return *r;
}

std::expected<std::uint32_t, std::string> read_cloaked(platform::HelperDesktop& desktop, WindowHandle hwnd) {
    auto c = desktop.cloaked(hwnd);
    if (!c) return std::unexpected(windows_error(c.error()).text);
    return *c;
}

std::vector<VisibleWindow> collect_visible_windows(platform::HelperDesktop& desktop,
                                                   const std::vector<std::uint32_t>& pids) {
    std::vector<VisibleWindow> out;
    for (auto w : desktop.top_level_windows()) {
        auto pid = desktop.window_owner(w).pid;
        // Hung windows and windows of any class are kept here, unlike in find_game_window.
        if (pid != 0 && has_pid(pids, pid) && desktop.visible(w)) out.push_back({w, pid});
    }
    return out;
}

GameWindowSearch find_game_window(platform::HelperDesktop& desktop, const Record& record,
                                  const std::vector<std::uint32_t>& game_pids, WindowHandle front) {
    GameWindowSearch search;
    for (auto w : desktop.top_level_windows()) {
        auto pid = desktop.window_owner(w).pid;
        // A hung window is hidden behind its ghost there: the game's
        // window is gone while its process hangs on, which is how a hang
        // is seen. It still is a window of the process to close.
        if (pid == 0 || !has_pid(game_pids, pid) || !desktop.visible(w) || desktop.hung(w)) continue;
        auto cls = desktop.window_class(w);
        if (same_window_class(cls, record.window_class)) {
            // The first match is taken, and only the front window may replace it. With matches
            // 0x100 then 0x300, front 0x300 gives 0x300, while front 0x200 leaves 0x100. A match
            // that loses is not added to `others`.
            if (!search.found || w == front) search.found = w;
        } else {
            search.others.push_back(OtherWindow{w, pid, cls, {}});
        }
    }
    return search;
}

}  // namespace halvern::game_helper::windows
