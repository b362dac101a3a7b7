#pragma once
// The helper's words for what it sees of other programs: window handles,
// errors of the desktop's calls, the window in front and who a process is.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace halvern::game_helper {

// A top-level window; 0 is no window. Written 0x and lower-case hex.
using WindowHandle = std::uint64_t;

// A failed call of the desktop: its HRESULT (callers test it, for instance
// for access denied) and its text as the helper writes errors.
struct WindowsError {
    std::uint32_t hresult = 0;
    std::string text;
};
inline constexpr std::uint32_t kEAccessDenied = 0x80070005;

// A process as the helper identifies it right before acting on it: its image
// path, its creation time (a FILETIME) and its pid. The creation time tells
// apart two processes that had the same pid one after the other.
struct ProcessIdentity {
    std::string exe_path;
    std::uint64_t started = 0;
    std::uint32_t pid = 0;
    bool operator==(const ProcessIdentity&) const = default;
};

// The window in front.
struct FrontNone {};
struct FrontGame {};
struct FrontOwnApp {
    std::string exe_name;
};
struct FrontMenuOpen {
    std::string exe_name;
};
struct FrontOther {
    WindowHandle window = 0;
    std::string exe_name;
};
struct FrontUnreadable {
    WindowHandle window = 0;
    std::string error;
};
using FrontKind = std::variant<FrontNone, FrontGame, FrontOwnApp, FrontMenuOpen, FrontOther, FrontUnreadable>;

// The game's window as a look found it.
struct GameWindow {
    WindowHandle hwnd = 0;
    std::uint32_t pid = 0;
    bool minimized = false;
    bool operator==(const GameWindow&) const = default;
};

// A visible top-level window of the game's processes that is not the game's
// window; the look adds its title.
struct OtherWindow {
    WindowHandle hwnd = 0;
    std::uint32_t pid = 0;
    std::string class_name;
    std::string title;
};

// One enumeration of the top-level windows: the game's window (the front one
// among several, else the first enumerated) and the others of its processes.
struct GameWindowSearch {
    std::optional<WindowHandle> found;
    std::vector<OtherWindow> others;
};

}  // namespace halvern::game_helper
