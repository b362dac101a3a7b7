// The least bodies of the tick's reads and actions, for a build whose
// window and process side is not there yet: the process reads are real,
// no window is ever found, nothing is in front, and every action does
// nothing.

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "game-helper/supervisor/helper_context.hpp"
#include "game-helper/supervisor/supervisor_state.hpp"

namespace halvern::game_helper {

namespace {

// Packs the errno into the low 16 bits of a Win32-style HRESULT. EACCES and EPERM both become 5,
// giving 0x80070005, so a caller's test against kEAccessDenied works here too; ENOENT (2) gives
// 0x80070002. The text still comes from the errno as it was.
WindowsError errno_error(int err) {
    auto hresult = 0x80070000u | static_cast<std::uint32_t>(err == EACCES || err == EPERM ? 5 : err & 0xFFFF);
    return {hresult, fmt::format("{} (0x{:08X})", std::strerror(err), hresult)};
}

}  // namespace

std::expected<std::uint32_t, WindowsError> process_session_id(std::uint32_t pid) {
    auto path = fmt::format("/proc/{}/sessionid", pid);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno_error(errno));
    // 32 bytes hold any 32-bit number in decimal with its newline. The buffer need not end in a
    // null, as the parse is bounded by the count read.
    std::array<char, 32> buf{};
    auto n = ::read(fd, buf.data(), buf.size());
    // Kept before the close, which may overwrite errno.
    int err = errno;
    ::close(fd);
    // An empty read sets no errno, so it is reported as EIO.
    if (n <= 0) return std::unexpected(errno_error(n < 0 ? err : EIO));
    std::uint32_t id = 0;
    // Parsing stops at the first character that is not a digit, so a trailing newline does no
    // harm. No digits, or a number over 32 bits, ends as EIO.
    auto [end, ec] = std::from_chars(buf.data(), buf.data() + n, id);
    if (ec != std::errc{} || end == buf.data()) return std::unexpected(errno_error(EIO));
    return id;
}

std::expected<std::string, WindowsError> process_image_path(std::uint32_t pid) {
    auto link = fmt::format("/proc/{}/exe", pid);
    std::string out(4096, '\0');
    auto n = ::readlink(link.c_str(), out.data(), out.size());
    if (n < 0) return std::unexpected(errno_error(errno));
    // readlink writes no terminating null and returns the length, so the string is cut to that.
    out.resize(static_cast<std::size_t>(n));
    return out;
}

bool same_exe_path(std::string_view a, std::string_view b) {
    auto norm = [](std::string_view s) {
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
        while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
        std::string out(s);
        for (auto& c : out) {
            if (c == '/') c = '\\';
            else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return out;
    };
    return norm(a) == norm(b);
}

WindowHandle foreground_window() { return 0; }

std::expected<GameWindowSearch, WindowsError> find_game_window(const Record&, const std::vector<std::uint32_t>&,
                                                               WindowHandle) {
    return GameWindowSearch{};
}

GameWindow window_owner(WindowHandle hwnd) { return {hwnd, 0, false}; }
std::string window_title(WindowHandle) { return {}; }
FrontKind classify_front(const std::vector<std::uint32_t>&) { return FrontNone{}; }

void follow_game_lifetime(SupervisorState& state, base::Instant, bool game_runs, const TickSnapshot&, HelperLog&) {
    state.game_maybe_running = game_runs;
}
// Keeps the time of the first look in an unbroken run with the window; one look without it clears
// the time.
void note_window_up(SupervisorState& state, base::Instant now, const TickSnapshot& look, HelperLog&) {
    if (look.game_window) {
        if (!state.window_up_since) state.window_up_since = now;
    } else {
        state.window_up_since.reset();
    }
}
// Starts no process; it only clears the flag.
void launch_game(SupervisorState& state, base::Instant, std::string_view, HelperContext&, HelperLog&) {
    state.next_launch_logged = false;
}
void watch_lost_window(SupervisorState&, base::Instant, const TickSnapshot&, HelperContext&, HelperLog&) {}
void run_focus_step(SupervisorState&, base::Instant, const TickSnapshot&, HelperContext&, HelperLog&) {}
void place_below_front(SupervisorState&, base::Instant, std::string_view, std::uint32_t, HelperLog&) {}
void stand_down_signal_off(SupervisorState&, base::Instant, std::uint32_t, HelperLog&) {}

}  // namespace halvern::game_helper
