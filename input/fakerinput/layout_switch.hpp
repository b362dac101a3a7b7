#pragma once
// Switching the focused window's keyboard layout for game text: first by
// asking the window, then by pressing the language hotkey through the
// driver, with a memory (for as long as the device stays open) of the
// windows in which neither works. Each step returns with the instant the
// typing wants it run again: nothing here waits.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/time.hpp"
#include "input/fakerinput/layouts.hpp"
#include "platform/keyboard_layouts.hpp"

namespace halvern::input {

// Kept in the device's state while it stays open.
struct LayoutMemory {
    std::optional<std::uint64_t> request_ignoring_window;
    std::vector<std::uint64_t> hotkey_failed_windows;
    std::vector<platform::LayoutHandle> recent;  // most recent first, at most 8
};

enum class ReportStatus { Written, DriverWriteFailed, ReportRefused, DesktopNotDrivable };

// What the typing message lends a switch.
struct SwitchHost {
    platform::LayoutHost& layouts;
    // Writes a keyboard report with these modifiers and the viewer's held keys.
    std::function<ReportStatus(std::uint8_t modifiers)> write_modifiers;
    bool viewer_holds_keys = false;
    std::size_t listed_layouts = 0;
};

class LayoutSwitch {
public:
    LayoutSwitch(platform::LayoutHandle from, platform::LayoutHandle target, base::Instant now)
        : from_(from), target_(target), began_(now) {}

    struct Wait {
        base::Instant until;
    };
    struct Switched {
        std::string method;
        std::uint32_t presses = 0;
    };
    struct Failed {
        std::string why;
    };
    // The report writer answered other than written: the typing handles it.
    struct ReportFailed {
        ReportStatus status;
    };
    using Step = std::variant<Wait, Switched, Failed, ReportFailed>;

    [[nodiscard]] Step step(SwitchHost& host, LayoutMemory& memory, base::Instant now);

    [[nodiscard]] platform::LayoutHandle target() const { return target_; }
    [[nodiscard]] base::Instant began() const { return began_; }

private:
    enum class State { Pending, AwaitingRequest, PressingHotkey, AwaitingHotkey };
    Step go_to_hotkey(SwitchHost& host, base::Instant now);
    Step press(SwitchHost& host, LayoutMemory& memory, base::Instant now);
    Step fail(LayoutMemory& memory, std::string why, base::Instant now, bool tried = true);
    Step succeed(LayoutMemory& memory, std::string method, base::Instant now);

    platform::LayoutHandle from_, target_;
    base::Instant began_;
    State state_ = State::Pending;
    base::Instant deadline_{};
    std::optional<platform::LayoutHandle> before_press_;
    int hotkey_step_ = 0;
    std::uint32_t presses_ = 0;
    LanguageHotkey hotkey_ = LanguageHotkey::Off;
};

}  // namespace halvern::input
