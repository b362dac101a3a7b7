#pragma once
// The optional capture session settings (cursor capture, the capture
// border, secondary windows): which of them this system has, how they are
// logged and explained, and how a start refused because of one is tried
// again without it.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "platform/capture_system.hpp"

namespace halvern::capture {

enum class CaptureOption : std::uint8_t { cursor = 0, border = 1, secondary_windows = 2 };

struct CaptureOptionInfo {
    std::string_view field;     // "cursor"
    std::string_view property;  // "IsCursorCaptureEnabled"
    bool value_when_set;
    std::uint32_t arrived_in_build;
    std::string_view action;
    std::string_view consequence;
    bool warn_when_older;  // the absence note's level on an older or unknown build
};

[[nodiscard]] const CaptureOptionInfo& option_info(CaptureOption option);

inline constexpr std::string_view kCaptureSessionType = "Windows.Graphics.Capture.GraphicsCaptureSession";

struct OptionPresence {
    enum class State { present, absent, unknown, refused };
    State state = State::absent;
    std::string error;  // unknown and refused
    friend bool operator==(const OptionPresence&, const OptionPresence&) = default;
};

// "absent on this Windows", "unknown whether present: {}", "refused at start: {}".
[[nodiscard]] std::string presence_text(const OptionPresence& presence);

using OptionList = std::vector<std::pair<CaptureOption, OptionPresence>>;

// The settings a start asks for: only present options are set.
struct CaptureSettings {
    bool cursor_on = false;
    bool border_off = false;
    bool secondary_windows_off = false;
    friend bool operator==(const CaptureSettings&, const CaptureSettings&) = default;
};
[[nodiscard]] CaptureSettings settings_from(const OptionList& list);

// The OS build read from the system (logged); uncached.
[[nodiscard]] base::Result<std::uint32_t> read_windows_build(const platform::CaptureSystem& system);
// The build, read once per process from the system it is first asked with.
[[nodiscard]] const base::Result<std::uint32_t>& windows_build(
    const platform::CaptureSystem& system = platform::linux_capture_system());

[[nodiscard]] OptionList probe_session_options(const platform::CaptureSystem& system,
                                               std::initializer_list<CaptureOption> kinds);

// One flag per option, set by the first explanation of it; the process's
// own are shared by every capture.
struct OptionNotes {
    std::array<std::atomic<bool>, 3> logged{};
};
[[nodiscard]] OptionNotes& process_option_notes();

// The debug line "WGC session options" and the once-per-process
// explanations of options left to their default.
void log_session_options(std::string_view what, const OptionList& list, const base::Result<std::uint32_t>& build,
                         std::uint32_t attempt, OptionNotes& notes = process_option_notes());

// The option a start failure names, if any.
[[nodiscard]] std::optional<CaptureOption> refused_option(std::string_view error);

// The list for the next attempt, or none when no retry is to be made.
[[nodiscard]] std::optional<OptionList> mark_option_refused(const OptionList& list,
                                                            std::optional<CaptureOption> kind,
                                                            std::string_view error);

// The field names of every refused option, in list order, joined by ", ".
[[nodiscard]] std::string left_to_default(const OptionList& list);

}  // namespace halvern::capture

namespace halvern::capture {

// Starts a capture with the options of `kinds`: probes, logs, asks `start`
// with the settings of the attempt, and tries again without an option the
// start was refused for (logging why). Gives the attempt that started, or
// the failure of the last one.
using OptionStart = std::function<base::Result<void>(const CaptureSettings&)>;
[[nodiscard]] base::Result<std::uint32_t> start_with_session_options(std::string_view what,
                                                                     const platform::CaptureSystem& system,
                                                                     std::initializer_list<CaptureOption> kinds,
                                                                     const OptionStart& start,
                                                                     OptionNotes& notes = process_option_notes());

}  // namespace halvern::capture
