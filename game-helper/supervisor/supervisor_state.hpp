#pragma once
// What the supervisor remembers from one pass of the main loop to the next,
// and one tick's look at the PC. The main loop owns the state for the life
// of the process and lends it to each step; a step changes its fields in
// place and raises `dirty` when `state.json` is to be written in that pass.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/time.hpp"
#include "game-helper/record/record.hpp"
#include "game-helper/supervisor/allow_reading.hpp"
#include "game-helper/supervisor/look_types.hpp"

namespace halvern::game_helper {

using base::Duration;
using base::Instant;

// The helper's published state kind, numbered 0 to 5 in this order.
using StateKind = HelperState;

// The started process's exit as the tick saw it.
struct ExitNotSeenYet {
    bool operator==(const ExitNotSeenYet&) const = default;
};
struct Exited {
    std::uint32_t code = 0;
    bool operator==(const Exited&) const = default;
};
struct ExitedCodeUnknown {
    bool operator==(const ExitedCodeUnknown&) const = default;
};
using LaunchExit = std::variant<ExitNotSeenYet, Exited, ExitedCodeUnknown>;

// "its exit not seen yet", "exited with code {}" (signed), "exited, its exit
// code unknown".
[[nodiscard]] std::string launch_exit_text(const LaunchExit& exit);

// The mark behind the agent's notice that the game does not start: none, set
// at a wall-clock time carried over from the previous run, or set at an
// Instant of this run.
struct MarkNone {
    bool operator==(const MarkNone&) const = default;
};
struct MarkSetAtUnixMs {
    std::uint64_t unix_ms = 0;
    bool operator==(const MarkSetAtUnixMs&) const = default;
};
struct MarkSetAt {
    Instant at{};
    bool operator==(const MarkSetAt&) const = default;
};
using FailedLaunchMark = std::variant<MarkNone, MarkSetAtUnixMs, MarkSetAt>;

[[nodiscard]] inline bool mark_is_set(const FailedLaunchMark& mark) {
    return !std::holds_alternative<MarkNone>(mark);
}

// A launch by the helper that started a process, followed until the game
// is gone.
struct HelperLaunch {
    std::vector<std::uint32_t> pids;
    LaunchExit exit = ExitNotSeenYet{};
    Instant launched_at{};
    std::optional<Instant> loader_gone_at;
    std::uint32_t pid = 0;
    std::uint32_t loader_only_looks = 0;
    std::uint32_t handover_waits = 0;
    bool window_was_up = false;
    bool ran_with_window = false;
    bool handed_over = false;
    bool from_earlier_session = false;
};

// Where a closing of the hung game stands.
struct WmCloseSent {};
struct Terminated {
    Instant at{};
};
struct CloseRefused {};
using ClosePhase = std::variant<WmCloseSent, Terminated, CloseRefused>;

// A closing of the hung game under way.
struct HungClosing {
    std::vector<std::uint32_t> pids;
    std::vector<ProcessIdentity> targets;
    Instant began_at{};
    Instant window_went_at{};
    ClosePhase phase = WmCloseSent{};
    bool terminate_wait_logged = false;
    bool for_lost_window = false;
};

// The game's window made always on top by the helper.
struct TopmostMark {
    Instant made_at{};
    GameWindow target;
    bool undo_failed_logged = false;
};

// The pid of the helper's child and its exit on this tick.
struct ChildExitOnTick {
    std::uint32_t pid = 0;
    LaunchExit exit = ExitNotSeenYet{};
};

// One look at the PC taken by the tick, dropped at its end.
struct TickSnapshot {
    std::vector<std::uint32_t> game_pids;        // ascending
    std::vector<std::uint32_t> loader_pids;      // ascending
    std::vector<std::uint32_t> unreadable_pids;  // ascending
    std::optional<GameWindow> game_window;
    std::vector<OtherWindow> other_windows;  // only without a game window
    FrontKind front = FrontNone{};
    ChildExitOnTick child_exit;
};

// The game is maybe running when a readable or an unreadable process of it
// was seen.
[[nodiscard]] inline bool maybe_running(const TickSnapshot& look) {
    return !look.game_pids.empty() || !look.unreadable_pids.empty();
}

struct SupervisorState {
    // Set-up and the Allow signal.
    Record record;
    std::optional<std::string> setup_problem;
    bool allowed = false;
    std::optional<AllowReading> signal_last;
    std::optional<Instant> signal_read_at;
    std::optional<std::string> focus_left_alone_text;

    // The published state.
    StateKind state = StateKind::Idle;
    std::string reason;
    Instant state_since{};
    bool dirty = false;
    bool launch_pending = false;
    bool pending_for_relaunch = false;
    Instant summary_at{};

    // Counters.
    std::uint32_t launches = 0;
    std::uint32_t failed_starts = 0;
    std::uint32_t snapshot_failures = 0;
    std::uint32_t focus_set_foreground = 0;
    std::uint32_t focus_key_and_set_foreground = 0;
    std::uint32_t focus_uia = 0;
    std::uint32_t focus_refused = 0;
    std::uint32_t raises = 0;
    std::uint32_t raise_failures = 0;
    std::uint32_t made_topmost = 0;

    // The game's processes and window as the last ticks saw them.
    std::vector<std::uint32_t> unreadable_pids;
    bool game_maybe_running = false;
    std::optional<Instant> window_up_since;
    std::optional<std::uint32_t> window_owner_pid;
    std::optional<Instant> window_gone_first_at;
    std::optional<Instant> window_gone_since;
    bool window_gone_process_runs = false;
    bool window_gone_wait_logged = false;
    std::vector<std::uint32_t> loaders_beside_window;
    std::vector<std::uint32_t> new_loaders;
    std::optional<Instant> new_loaders_seen_at;
    std::optional<HungClosing> hung_closing;

    // The helper's launches.
    std::optional<HelperLaunch> launch;
    std::optional<Instant> last_launch_at;
    std::optional<Instant> game_gone_at;
    bool gave_up = false;
    std::string give_up_reason;
    bool next_launch_logged = false;
    FailedLaunchMark failed_launch_mark = MarkNone{};

    // Focus and raising.
    std::optional<WindowHandle> focus_refused_front;
    std::optional<Instant> focus_next_try_at;
    std::uint32_t focus_refused_tries = 0;
    std::optional<std::string> over_game_text;
    std::optional<Instant> raise_next_at;
    std::uint32_t raises_in_a_row = 0;
    std::optional<TopmostMark> topmost;
    // A key press whose release did not go in: the release is sent again
    // at the start of every tick until it does.
    bool key_release_owed = false;
};

// The state at start-up: idle, "started; the app's signal not read yet",
// `dirty`, everything else empty.
[[nodiscard]] SupervisorState new_supervisor_state(Record record, Instant now);

}  // namespace halvern::game_helper
