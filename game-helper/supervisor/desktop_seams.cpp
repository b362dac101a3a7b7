// The tick's reads of the desktop, over the one desktop of the run.

#include <fmt/format.h>

#include "game-helper/supervisor/desktop_access.hpp"
#include "game-helper/supervisor/helper_context.hpp"
#include "game-helper/windows/desktop_windows.hpp"
#include "game-helper/windows/processes.hpp"
#include "game-helper/windows/texts.hpp"
#include "i18n/unicode_text.hpp"

namespace halvern::game_helper {

namespace {

std::shared_ptr<platform::HelperDesktop>& desktop_slot() {
    static std::shared_ptr<platform::HelperDesktop> slot;
    return slot;
}

}  // namespace

void use_helper_desktop(std::shared_ptr<platform::HelperDesktop> desktop) { desktop_slot() = std::move(desktop); }

platform::HelperDesktop& helper_desktop() {
    auto& slot = desktop_slot();
    if (slot) return *slot;
    // The session's own display, opened on first use; without one, an empty
    // desktop whose launches fail with the reason.
    if (auto x11 = platform::open_x11_helper_desktop()) {
        slot = std::move(*x11);
    } else {
        auto empty = std::make_shared<platform::SimHelperDesktop>();
        empty->spawn_failure =
            platform::SpawnFailure{platform::SpawnRefusal::failed, fmt::format("no desktop: {}", x11.error().message())};
        slot = std::move(empty);
    }
    return *slot;
}

std::expected<std::uint32_t, WindowsError> process_session_id(std::uint32_t pid) {
    auto session = helper_desktop().process_session(pid);
    if (!session) return std::unexpected(windows::windows_error(session.error()));
    return *session;
}

std::expected<std::string, WindowsError> process_image_path(std::uint32_t pid) {
    return windows::process_image_path(helper_desktop(), pid);
}

bool same_exe_path(std::string_view a, std::string_view b) { return i18n::same_exe_path(a, b); }

WindowHandle foreground_window() {
    // The first read of every look: a desktop that finds hangs by pinging
    // reads the answers to the last look's pings and sends new ones here.
    auto& desktop = helper_desktop();
    desktop.begin_look();
    return desktop.foreground_window().value_or(0);
}

std::expected<GameWindowSearch, WindowsError> find_game_window(const Record& record,
                                                               const std::vector<std::uint32_t>& game_pids,
                                                               WindowHandle front) {
    return windows::find_game_window(helper_desktop(), record, game_pids, front);
}

GameWindow window_owner(WindowHandle hwnd) {
    auto& desktop = helper_desktop();
    return GameWindow{hwnd, desktop.window_owner(hwnd).pid, desktop.minimized(hwnd)};
}

std::string window_title(WindowHandle hwnd) { return helper_desktop().window_title(hwnd); }

FrontKind classify_front(const std::vector<std::uint32_t>& game_pids) {
    return windows::classify_front(helper_desktop(), game_pids);
}

}  // namespace halvern::game_helper
