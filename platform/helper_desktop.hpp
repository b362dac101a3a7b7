#pragma once
// The desktop as the game helper acts on it: top-level windows, the window
// in front and the requests that change it, the stacking, window closing,
// the key that unlocks the foreground, UI Automation, and the processes
// behind the windows (their sessions, images, threads, integrity, ending
// them). Every answer is read afresh: a handle or pid seen a moment ago may
// be another program's by now, and the callers check before they act.
//
// Texts come from other programs: classes are read up to 256 UTF-16
// units, titles up to 512, invalid text becomes U+FFFD, and a window gone
// mid-read is a failed read, never an exit.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "platform/windows.hpp"

namespace halvern::platform {

inline constexpr std::size_t kHelperClassUnits = 256;
inline constexpr std::size_t kHelperTitleUnits = 512;

// A failed system call: its Win32 error code (0 when the call left none)
// and the system's message for it.
struct SystemError {
    std::uint32_t code = 0;
    std::string message;
};
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorInvalidWindowHandle = 1400;

// The HRESULT of a Win32 error: 0x8007 and the code in four digits.
[[nodiscard]] std::uint32_t hresult_of(std::uint32_t win32_code);
// "{message} (0x8007XXXX)", or the HRESULT alone without a message.
[[nodiscard]] std::string windows_error_text(const SystemError& error);

struct WindowOwner {
    std::uint32_t pid = 0;  // 0: no window, or one whose process is not known
    std::uint32_t thread = 0;
};

// Where a window goes in the stacking.
enum class InsertAfter { top, topmost, notopmost, below_window };
struct Placement {
    InsertAfter where = InsertAfter::top;
    WindowId window = 0;  // for below_window
};

// What one SendInput call took.
struct KeyInsert {
    unsigned inserted = 0;
    SystemError error;  // meaningful when not all went in
};

// The system's process list in the layout the walk reads: 256-byte
// headers, 80-byte thread entries.
inline constexpr std::uint32_t kStatusInfoLengthMismatch = 0xC0000004u;
struct ProcessListQuery {
    std::int32_t status = 0;           // NTSTATUS: negative is a failure
    std::uint32_t return_length = 0;   // what was written, or what is wanted
};

// One look at a process's facts: all of the same process.
struct ProcessFacts {
    std::string image_path;
    std::uint64_t started = 0;  // FILETIME
    std::uint32_t session_id = 0;
};
enum class FactStep { session, open, path, start };
struct FactFailure {
    FactStep step = FactStep::open;
    SystemError error;
};

// The token's integrity label as the system writes it: a 16-byte label
// (the SID's address, 8 bytes, then its attributes) and the SID after.
inline constexpr std::size_t kIntegrityBufferSize = 128;
struct TokenFailure {
    bool opening = false;  // the token was not opened (else not read)
    SystemError error;
};

// A process opened to be ended.
class OpenedProcess {
public:
    virtual ~OpenedProcess() = default;
    [[nodiscard]] virtual std::expected<std::uint32_t, SystemError> session() = 0;
    [[nodiscard]] virtual std::expected<std::string, SystemError> image_path() = 0;
    [[nodiscard]] virtual std::expected<std::uint64_t, SystemError> started() = 0;
    // Whether it ended within `limit` (0 only looks).
    [[nodiscard]] virtual bool wait_ended(std::chrono::milliseconds limit) = 0;
    [[nodiscard]] virtual std::expected<void, SystemError> terminate(std::uint32_t exit_code) = 0;
    // None when the system does not tell it.
    [[nodiscard]] virtual std::optional<std::uint32_t> exit_code() = 0;
};

enum class SpawnRefusal { elevation_required, failed };
struct SpawnFailure {
    SpawnRefusal kind = SpawnRefusal::failed;
    std::string text;
};

class HelperDesktop {
public:
    virtual ~HelperDesktop() = default;

    // Called once at the start of each look: a desktop that finds hangs by
    // pinging sends its pings and reads the answers here.
    virtual void begin_look() {}

    // Top-level windows in the system's order, the topmost first.
    [[nodiscard]] virtual std::vector<WindowId> top_level_windows() = 0;
    [[nodiscard]] virtual std::optional<WindowId> foreground_window() = 0;
    [[nodiscard]] virtual bool is_window(WindowId w) = 0;
    [[nodiscard]] virtual WindowOwner window_owner(WindowId w) = 0;
    [[nodiscard]] virtual bool visible(WindowId w) = 0;
    [[nodiscard]] virtual bool minimized(WindowId w) = 0;
    // Empty when it cannot be read.
    [[nodiscard]] virtual std::string window_class(WindowId w) = 0;
    [[nodiscard]] virtual std::string window_title(WindowId w) = 0;
    [[nodiscard]] virtual bool topmost(WindowId w) = 0;
    // Layered and transparent at once: clicks go through it.
    [[nodiscard]] virtual bool click_through(WindowId w) = 0;
    [[nodiscard]] virtual std::expected<WindowRect, SystemError> frame(WindowId w) = 0;
    [[nodiscard]] virtual std::expected<std::uint32_t, SystemError> cloaked(WindowId w) = 0;
    // Whether the thread of the window's owner is in a menu; none when it
    // cannot be asked.
    [[nodiscard]] virtual std::optional<bool> in_menu(WindowOwner owner) = 0;
    // The window right above it; none at the top.
    [[nodiscard]] virtual std::expected<std::optional<WindowId>, SystemError> window_above(WindowId w) = 0;
    [[nodiscard]] virtual bool hung(WindowId w) = 0;

    [[nodiscard]] virtual bool set_foreground(WindowId w) = 0;
    [[nodiscard]] virtual bool restore(WindowId w) = 0;
    // Presses and releases the key that no program is given, or (with
    // `release_only`) releases it alone.
    [[nodiscard]] virtual KeyInsert send_unassigned_key(bool release_only) = 0;
    [[nodiscard]] virtual std::expected<void, SystemError> set_window_pos(WindowId w, Placement where) = 0;
    [[nodiscard]] virtual std::expected<void, SystemError> post_close(WindowId w) = 0;

    [[nodiscard]] virtual bool has_ui_automation() = 0;
    [[nodiscard]] virtual std::expected<void, SystemError> uia_set_focus(WindowId w) = 0;

    [[nodiscard]] virtual std::expected<std::uint32_t, SystemError> process_session(std::uint32_t pid) = 0;
    [[nodiscard]] virtual std::expected<std::string, SystemError> process_image(std::uint32_t pid) = 0;
    [[nodiscard]] virtual std::expected<ProcessFacts, FactFailure> process_facts(std::uint32_t pid) = 0;
    [[nodiscard]] virtual ProcessListQuery query_process_list(std::span<std::byte> buffer) = 0;
    // Of `pid`, or of this process when none. Answers the written length.
    [[nodiscard]] virtual std::expected<std::uint32_t, TokenFailure> token_integrity(
        std::optional<std::uint32_t> pid, std::span<std::byte, kIntegrityBufferSize> buffer) = 0;
    [[nodiscard]] virtual std::expected<std::unique_ptr<OpenedProcess>, SystemError> open_to_end(std::uint32_t pid) = 0;

    // Starts the program in `folder` with no arguments, the null device on
    // its standard streams and in a process group of its own; of the
    // helper's descriptors only 0 to 2 reach it.
    [[nodiscard]] virtual std::expected<WatchedProcess, SpawnFailure> spawn(const std::string& program,
                                                                           const std::string& folder) = 0;

    // The pause between two looks of a focus wait.
    virtual void pause(std::chrono::milliseconds span) = 0;
    [[nodiscard]] virtual std::chrono::steady_clock::time_point now() = 0;
};

// The program suffix of the agent's own programs here (".exe" there).
[[nodiscard]] std::string_view own_program_suffix();

// The X server ($DISPLAY when empty) with EWMH, XRes and /proc.
[[nodiscard]] base::Result<std::unique_ptr<HelperDesktop>> open_x11_helper_desktop(const std::string& display = "");

// Scripted for tests: windows in z-order (the topmost first), processes
// with start times, refusals, hangs, SendInput counts, a UI Automation and
// pid reuse (replace a process under the same pid). Its clock moves only
// by `pause`; what was done is written to `done`.
struct SimDesktopWindow {
    WindowId id = 0;
    WindowOwner owner;
    std::string cls;
    std::string title;
    bool visible = true;
    bool minimized = false;
    bool topmost = false;
    bool click_through = false;
    bool hung = false;
    bool menu = false;
    std::expected<WindowRect, SystemError> frame = WindowRect{0, 0, 800, 600};
    std::expected<std::uint32_t, SystemError> cloaked = 0u;
    std::optional<SystemError> close_refused;
    std::optional<SystemError> placement_refused;
};
struct SimDesktopThread {
    std::uint32_t state = 2;  // running
    std::uint32_t wait_reason = 0;
};
struct SimDesktopProcess {
    std::string image;
    std::uint64_t started = 0;
    std::uint32_t session = 1;
    std::optional<SystemError> session_error;
    std::optional<SystemError> open_error;
    std::optional<SystemError> path_error;
    std::optional<SystemError> start_error;
    std::optional<SystemError> terminate_error;
    std::vector<SimDesktopThread> threads{SimDesktopThread{}};
    std::expected<std::uint32_t, TokenFailure> integrity_rid = 0x2000u;
    bool ended = false;
    bool ends_when_terminated = true;
    std::optional<std::uint32_t> exit_code;
};

class SimHelperDesktop final : public HelperDesktop {
public:
    std::vector<SimDesktopWindow> windows;
    std::optional<WindowId> front;
    std::map<std::uint32_t, SimDesktopProcess> processes;
    std::uint32_t own_integrity_rid = 0x2000;
    // SetForegroundWindow: refused always, or until the key went in.
    bool foreground_refused = false;
    bool foreground_needs_key = false;
    // What each SendInput call inserts, in turn (then all of what it was asked).
    std::vector<unsigned> key_inserts;
    bool ui_automation = false;
    std::optional<SystemError> uia_error;
    bool uia_brings_front = true;
    // Scripted process-list answers, in turn; without them the list is
    // built from `processes`.
    std::vector<ProcessListQuery> list_answers;
    std::optional<SpawnFailure> spawn_failure;
    std::uint32_t next_pid = 4000;
    std::vector<std::string> done;
    std::chrono::steady_clock::time_point clock{};
    unsigned key_calls = 0;
    unsigned list_calls = 0;
    bool key_went_in = false;

    std::vector<WindowId> top_level_windows() override;
    std::optional<WindowId> foreground_window() override;
    bool is_window(WindowId w) override;
    WindowOwner window_owner(WindowId w) override;
    bool visible(WindowId w) override;
    bool minimized(WindowId w) override;
    std::string window_class(WindowId w) override;
    std::string window_title(WindowId w) override;
    bool topmost(WindowId w) override;
    bool click_through(WindowId w) override;
    std::expected<WindowRect, SystemError> frame(WindowId w) override;
    std::expected<std::uint32_t, SystemError> cloaked(WindowId w) override;
    std::optional<bool> in_menu(WindowOwner owner) override;
    std::expected<std::optional<WindowId>, SystemError> window_above(WindowId w) override;
    bool hung(WindowId w) override;
    bool set_foreground(WindowId w) override;
    bool restore(WindowId w) override;
    KeyInsert send_unassigned_key(bool release_only) override;
    std::expected<void, SystemError> set_window_pos(WindowId w, Placement where) override;
    std::expected<void, SystemError> post_close(WindowId w) override;
    bool has_ui_automation() override { return ui_automation; }
    std::expected<void, SystemError> uia_set_focus(WindowId w) override;
    std::expected<std::uint32_t, SystemError> process_session(std::uint32_t pid) override;
    std::expected<std::string, SystemError> process_image(std::uint32_t pid) override;
    std::expected<ProcessFacts, FactFailure> process_facts(std::uint32_t pid) override;
    ProcessListQuery query_process_list(std::span<std::byte> buffer) override;
    std::expected<std::uint32_t, TokenFailure> token_integrity(
        std::optional<std::uint32_t> pid, std::span<std::byte, kIntegrityBufferSize> buffer) override;
    std::expected<std::unique_ptr<OpenedProcess>, SystemError> open_to_end(std::uint32_t pid) override;
    std::expected<WatchedProcess, SpawnFailure> spawn(const std::string& program, const std::string& folder) override;
    void pause(std::chrono::milliseconds span) override { clock += span; }
    std::chrono::steady_clock::time_point now() override { return clock; }

    SimDesktopWindow* find(WindowId w);

private:
    std::size_t key_turn_ = 0;
    std::size_t list_turn_ = 0;
};

// The bytes of a process list entry as the walk reads them: appended to
// `out` (NextEntryOffset is filled by the caller for all but the last).
void append_process_entry(std::vector<std::byte>& out, std::uint64_t pid,
                          const std::vector<SimDesktopThread>& threads);
// The integrity label of `rid` written into `buffer`; answers the length.
std::uint32_t write_integrity_label(std::span<std::byte, kIntegrityBufferSize> buffer, std::uint32_t rid);

}  // namespace halvern::platform
