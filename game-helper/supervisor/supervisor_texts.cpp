// The duration and list texts every line of the helper uses, and what the
// next launch would be once the game is gone.

#include <fmt/format.h>

#include "game-helper/supervisor/supervisor.hpp"

namespace halvern::game_helper {

namespace {

constexpr Duration kMaxPause = std::chrono::seconds(300);

double seconds_of(Duration d) {
    if (d < Duration::zero()) return 0.0;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

}  // namespace

std::string format_secs(Duration d) { return fmt::format("{:.1f} s", seconds_of(d)); }
std::string format_minutes(Duration d) { return fmt::format("{:.1f} min", seconds_of(d) / 60.0); }

std::string pid_list_text(const std::vector<std::uint32_t>& pids) { return fmt::format("[{}]", fmt::join(pids, ", ")); }

Duration span(Instant from, Instant to) { return to > from ? to - from : Duration::zero(); }

Duration pause_after_failed_starts(std::uint32_t n) {
    auto doublings = std::min<std::uint32_t>(n - 1, 16);
    auto pause = kRelaunchSpacing * (std::int64_t{1} << doublings);
    return std::min<Duration>(pause, kMaxPause);
}

Instant next_launch_due(Instant last_launch_at, std::optional<Instant> gone_at, std::uint32_t failed_starts) {
    auto due = last_launch_at + kRelaunchSpacing;
    if (failed_starts > 0 && gone_at) due = std::max(due, *gone_at + pause_after_failed_starts(failed_starts));
    return due;
}

std::string describe_next_launch(std::optional<Instant> last_launch_at, Instant now, Instant went_at,
                                 std::uint32_t failed_starts) {
    if (!last_launch_at) return "launched as soon as it is gone";
    auto due = next_launch_due(*last_launch_at, went_at, failed_starts);
    if (now >= due) return "launched as soon as it is gone";
    auto why = failed_starts > 0
                   ? fmt::format("the pause after {} failed start(s) in a row: {} from when it counts as gone",
                                 failed_starts, format_secs(pause_after_failed_starts(failed_starts)))
                   : fmt::format("{} after the last launch", format_secs(kRelaunchSpacing));
    return fmt::format("launched again once it is gone, not before {} from now ({}); not pending while it waits",
                       format_secs(due - now), why);
}

std::pair<bool, std::string> relaunch_outlook(const SupervisorState& state, Instant now, Instant went_at) {
    auto n = state.failed_starts;
    if (!state.launch) {
        return {false, fmt::format("not launched by the helper this session: {}",
                                   describe_next_launch(state.last_launch_at, now, went_at, n))};
    }
    const auto& launch = *state.launch;
    if (launch.from_earlier_session) {
        return {false, fmt::format("the helper's launch of an earlier session (pid {}), never a failed start: {}",
                                   launch.pid, describe_next_launch(state.last_launch_at, now, went_at, n))};
    }
    auto ran = span(launch.launched_at, went_at);
    if (ran >= kNormalRun && launch.window_was_up && launch.ran_with_window) {
        return {false, fmt::format("a normal run of {} after the helper's launch: {}", format_secs(ran),
                                   describe_next_launch(state.last_launch_at, now, went_at, 0))};
    }
    if (n + 1 >= kGiveUpAfter) {
        return {true, fmt::format("its closing ends the helper's launch (pid {}, {} before the game went) as failed "
                                  "start {} of {} in a row: the helper gives up then and launches nothing more this "
                                  "session",
                                  launch.pid, format_secs(ran), n + 1, kGiveUpAfter)};
    }
    return {false, fmt::format("failed start {} of {} in a row for the helper's launch (pid {}, {} before the game "
                               "went): {}",
                               n + 1, kGiveUpAfter, launch.pid, format_secs(ran),
                               describe_next_launch(state.last_launch_at, now, went_at, n + 1))};
}

std::string describe_game_windows(const std::vector<OtherWindow>& windows) {
    if (windows.empty()) return "no visible window of theirs";
    std::vector<std::string> parts;
    parts.reserve(windows.size());
    for (const auto& w : windows) {
        parts.push_back(fmt::format("window 0x{:x} of pid {} (class {}, title {})", w.hwnd, w.pid, w.class_name, w.title));
    }
    return fmt::format("what they show: {}", fmt::join(parts, ", "));
}

}  // namespace halvern::game_helper
