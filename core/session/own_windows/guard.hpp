#pragma once
// Keeps a guest's presses, keys and text off the program's own windows:
// every guest input event that would land in one of them is held back until
// input would land elsewhere again, and what the session holds is released
// when such a stretch begins. A per-session watch releases what a guest
// holds when one of our windows takes the front.
//
// The input backend, the input session and the admission are reached
// through the narrow interfaces below; their owners implement them.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/time.hpp"

namespace halvern::core::own_windows {

using WindowHandle = std::uint64_t;

// The process's trust windows: the pairing request window always, the main
// window while the pairing panel is open. Single atomic words.
struct TrustWindows {
    std::atomic<WindowHandle> pairing_request{0};
    std::atomic<WindowHandle> main{0};
    std::atomic<bool> panel_open{false};
};

[[nodiscard]] const std::shared_ptr<TrustWindows>& process_trust_windows();

// Once, by the shell's set-up, with 0 for a handle it could not get.
void register_trust_windows(WindowHandle pairing_request, WindowHandle main,
                            TrustWindows& trust = *process_trust_windows());

// The session's role byte: the role in the low seven bits (0 owner, 1 guest,
// 2 guest_no_owner, above: not decided), the top bit set when the offer was
// signed by a confirmed owner key.
using SessionRoleCell = std::atomic<std::uint8_t>;

enum class GuardScope { open, trust_only, all_ours };

enum class InputClass { press, wheel, key, text, combo };
[[nodiscard]] std::string_view class_label(InputClass c);

enum class ReachKind { ours_in_front, ours_under_press, no_activate_over_ours, mouse_keys_over_ours };
[[nodiscard]] std::string_view reach_code(ReachKind k);

// A window where input would land, or none when it could not be read.
struct WindowAt {
    WindowHandle window = 0;
    std::uint32_t pid = 0;
    bool no_activate = false;
};

// The input backend's view of the desktop.
class WindowReader {
public:
    virtual ~WindowReader() = default;
    // press false: the front window; true: the window under the pointer.
    [[nodiscard]] virtual std::optional<WindowAt> window_under_press(bool press) = 0;
    // 1 on, 0 off, 2 could not be read.
    [[nodiscard]] virtual std::uint8_t mouse_keys_on() = 0;
    // Whether the window is on screen; none when it cannot be told.
    [[nodiscard]] virtual std::optional<bool> window_shown(WindowHandle window) = 0;
};

// What the apply step is handed of one accepted input message.
struct GuestInput {
    enum class Kind { move, rel, wheel, down, up, key, combo, text, other };
    Kind kind = Kind::other;
    bool key_down = false;              // for a key
    std::optional<std::uint64_t> seq;   // a relative move's sequence number
};

// The class of a guarded message; none for what always passes.
[[nodiscard]] std::optional<InputClass> classify(const GuestInput& input);

struct InjectOutcome {
    enum class Kind { injected, failed, neither };
    Kind kind = Kind::neither;
    std::string error;
};

// The session's input side.
class InputSession {
public:
    virtual ~InputSession() = default;
    [[nodiscard]] virtual bool refused() const = 0;
    [[nodiscard]] virtual bool gate_open() const = 0;
    // True when the session's owner-hotkey filter holds this key back.
    [[nodiscard]] virtual bool hotkey_held_back(const GuestInput& input) = 0;
    // Applies the message through the injector under the session's gate.
    [[nodiscard]] virtual InjectOutcome admit(const GuestInput& input) = 0;
    virtual void release_own_held_input(std::string_view why) = 0;
};

struct HeldStretch {
    std::optional<base::Instant> began_at;
    std::uint32_t counts[5] = {0, 0, 0, 0, 0};  // presses, wheel, keys, text, combos
    ReachKind began_by = ReachKind::ours_in_front;
};

class OwnWindowGuard {
public:
    OwnWindowGuard(std::string session, std::shared_ptr<SessionRoleCell> role, std::shared_ptr<TrustWindows> trust,
                   std::uint32_t own_pid, const base::Clock& clock = base::system_clock())
        : session(std::move(session)), role(std::move(role)), trust(std::move(trust)), own_pid(own_pid), clock(clock) {}

    const std::string session;
    const std::shared_ptr<SessionRoleCell> role;
    const std::shared_ptr<TrustWindows> trust;
    const std::uint32_t own_pid;
    const base::Clock& clock;

    std::mutex mutex;  // guards the five below
    HeldStretch stretch;
    bool in_front = false;
    bool unreadable_said = false;
    std::uint8_t mouse_keys = 2;
    std::optional<GuardScope> last_scope;
};

// Derives the scope from the role (logging a change); closes an open
// stretch when the scope opens. With the guard's lock held.
GuardScope scope_for_role(OwnWindowGuard& guard, base::Instant now);
// Closes an open stretch and logs it. With the guard's lock held.
void resume_guest_input(OwnWindowGuard& guard, base::Instant now, std::string_view why);

struct GuestVerdict {
    enum class Reach { held, goes, unreadable };
    Reach reach = Reach::goes;
    ReachKind kind = ReachKind::ours_in_front;
    std::optional<std::uint8_t> mouse_keys;
};

// Whether the event would reach one of our windows. Takes no lock.
[[nodiscard]] GuestVerdict decide_guest_input(const OwnWindowGuard& guard, InputClass cls, GuardScope scope,
                                              WindowReader& reader);

struct InputTallies {
    std::optional<base::Instant> first_not_applied;
    std::uint64_t held_back = 0, failed = 0, injected = 0;
    std::uint64_t moves = 0, rel = 0, wheel = 0, buttons = 0, keys = 0, text = 0, other = 0;
    bool inject_failure_said = false;
};

struct SharedInputCounters {
    std::atomic<std::uint64_t> moves{0}, rel{0}, buttons{0}, keys{0}, text{0};
    std::atomic<std::uint64_t> highest_applied_move{0};  // the highest relative sequence applied, plus one
};

enum class ApplyResult : std::uint8_t { injected = 0, held_back = 1, not_injected = 2, failed = 3 };

// The guard, then the owner hotkeys, then the injector, for one accepted
// message. The caller runs it where blocking is allowed: the window
// readings may wait on the window system.
ApplyResult apply_session_input(OwnWindowGuard* guard, InputSession& input, const GuestInput& message,
                                WindowReader& reader, InputTallies& tallies, SharedInputCounters& counters);

// One tick of the watch: true when one of our windows took the front.
bool note_own_front(OwnWindowGuard& guard, WindowReader& reader, base::Instant now);

// The per-session watch, ticked every 100 ms by its session's task.
class OwnWindowsWatch {
public:
    OwnWindowsWatch(std::shared_ptr<OwnWindowGuard> guard, InputSession& input, WindowReader& reader,
                    std::shared_ptr<std::atomic<bool>> ending);
    // False once the watch has stopped (the session's end is decided).
    bool tick(base::Instant now);

private:
    void stop(base::Instant now);
    std::shared_ptr<OwnWindowGuard> guard_;
    InputSession& input_;
    WindowReader& reader_;
    std::shared_ptr<std::atomic<bool>> ending_;
    bool stopped_ = false;
};

// Closes an open stretch at the session's end.
void end_own_window_hold(OwnWindowGuard& guard, base::Instant now);

// The admission's side of the pairing panel.
class PairingAdmission {
public:
    virtual ~PairingAdmission() = default;
    [[nodiscard]] virtual bool panel_open() const = 0;
    virtual void store_panel_open(bool open) = 0;
    [[nodiscard]] virtual std::uint32_t count_unknown_sessions() = 0;
    virtual void sessions_changed(std::uint32_t count) = 0;
    [[nodiscard]] virtual std::uint64_t window_token() const = 0;
    [[nodiscard]] virtual bool clean() const = 0;
};

void set_pairing_panel_open(bool open, std::string_view why, PairingAdmission& admission,
                            TrustWindows& trust = *process_trust_windows());

}  // namespace halvern::core::own_windows

#include "base/runtime/async_fwd.hpp"

namespace halvern::base::rt {
class Timers;
class BlockingPool;
}  // namespace halvern::base::rt

namespace halvern::core::own_windows {

// The session's watch task: a tick every 100 ms (missed ticks skipped),
// each run where blocking is allowed, until the session's end is decided.
[[nodiscard]] base::rt::Awaitable<void> watch_own_windows(std::shared_ptr<OwnWindowGuard> guard,
                                                          std::shared_ptr<InputSession> input,
                                                          std::shared_ptr<WindowReader> reader,
                                                          std::shared_ptr<std::atomic<bool>> ending,
                                                          base::rt::Timers& timers, base::rt::BlockingPool& pool);

}  // namespace halvern::core::own_windows
