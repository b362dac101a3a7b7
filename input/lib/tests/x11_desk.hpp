#pragma once
// A desktop for the game guard's X11 tests, without X headers in the tests:
// openbox with no key or mouse bindings of its own (its defaults would take
// Alt+Tab and Alt+F4), managed windows of this process and of a child
// process, and the window in front. Every wait here ends on what it waits
// for; its limit only bounds a failing test on a loaded machine.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace halvern::input::testing {

// How long a wait on the desktop may take before the test fails: far more
// than a loaded two-core machine needs for the manager's focus or a
// delivered event.
inline constexpr std::chrono::milliseconds kDeskWait{10'000};

class Openbox {
public:
    // None when openbox is not installed or did not come up.
    static std::unique_ptr<Openbox> start(const std::string& display, const std::filesystem::path& dir);
    ~Openbox();
    Openbox(const Openbox&) = delete;
    Openbox& operator=(const Openbox&) = delete;

private:
    explicit Openbox(pid_t pid) : pid_(pid) {}
    pid_t pid_;
};

struct DeskEvent {
    enum Kind { Key, Button } kind = Key;
    std::uint64_t keysym = 0;
    unsigned button = 0;
    int x = 0, y = 0;  // root position of a button press
};

// A managed top-level window of this process that logs key and button presses.
class ManagedWindow {
public:
    ManagedWindow(const std::string& display, int x, int y, unsigned w, unsigned h);
    ~ManagedWindow();
    ManagedWindow(const ManagedWindow&) = delete;
    ManagedWindow& operator=(const ManagedWindow&) = delete;

    [[nodiscard]] bool ok() const { return dpy_ != nullptr; }
    [[nodiscard]] std::uint64_t id() const { return window_; }
    // The client area's root position and size, once mapped by the manager.
    [[nodiscard]] std::optional<std::pair<int, int>> origin();
    // Reads what arrived after a round trip with the server.
    const std::vector<DeskEvent>& settle();
    // Reads until `count` events of `kind` are logged in all or `limit` has passed.
    const std::vector<DeskEvent>& wait_for(DeskEvent::Kind kind, std::size_t count,
                                           std::chrono::milliseconds limit = kDeskWait);
    void clear() { events_.clear(); }

private:
    void read_pending();
    void* dpy_ = nullptr;
    unsigned long window_ = 0;
    std::vector<DeskEvent> events_;
};

// A managed window of a child process (a process id of its own).
class ChildWindow {
public:
    ChildWindow(const std::string& display, int x, int y, unsigned w, unsigned h);
    ~ChildWindow();
    ChildWindow(const ChildWindow&) = delete;
    ChildWindow& operator=(const ChildWindow&) = delete;

    [[nodiscard]] bool ok() const { return window_ != 0; }
    [[nodiscard]] std::uint64_t id() const { return window_; }
    [[nodiscard]] std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
    // Key and button presses the child's window got (read from its pipe).
    [[nodiscard]] std::size_t presses();

private:
    pid_t pid_ = -1;
    int pipe_ = -1;
    std::uint64_t window_ = 0;
    std::size_t presses_ = 0;
};

// The window in front: the one _NET_ACTIVE_WINDOW names, once the server
// has given it the keyboard focus too (the manager names a window a moment
// before its focus lands, and keys go where the focus is); none while the
// two differ. Waited for up to `limit` to become `want`.
[[nodiscard]] std::optional<std::uint64_t> active_window(const std::string& display, std::optional<std::uint64_t> want,
                                                         std::chrono::milliseconds limit);

// Waits up to `limit` until the pointer is at the root position (x, y).
bool pointer_at(const std::string& display, int x, int y, std::chrono::milliseconds limit = kDeskWait);

// Runs setxkbmap with `args` on the display; whether it succeeded.
bool setxkbmap(const std::string& display, const std::vector<std::string>& args);

}  // namespace halvern::input::testing
