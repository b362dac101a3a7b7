#include "game-helper/startup/state_file_step.hpp"

#include <limits>

#include <fmt/format.h>

#include "base/overload.hpp"
#include "base/time.hpp"
#include "game-helper/record/filetime.hpp"
#include "game-helper/supervisor/supervisor.hpp"

namespace halvern::game_helper {

namespace {

constexpr Duration kWriteAtLeastEvery = std::chrono::seconds(30);
constexpr Duration kMarkOffAfter = std::chrono::seconds(60);

std::uint32_t saturating_sum(std::uint32_t a, std::uint32_t b) {
    auto sum = std::uint64_t{a} + b;
    return sum > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                           : static_cast<std::uint32_t>(sum);
}

}  // namespace

std::uint64_t unix_ms_from_filetime(std::uint64_t filetime) {
    if (filetime < kFiletimeUnixEpoch) return 0;
    return (filetime - kFiletimeUnixEpoch) / 10'000;
}

std::uint64_t filetime_of_instant(Instant instant, Instant pass_start, std::uint64_t wall_filetime) {
    if (instant > pass_start) return wall_filetime;
    auto ago_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(pass_start - instant).count();
    auto ago = static_cast<std::uint64_t>(ago_ns) / 100;
    if (ago > wall_filetime) return wall_filetime;
    return wall_filetime - ago;
}

StateFile snapshot_state_file(const SupervisorState& state, Instant pass_start, std::uint64_t wall_filetime,
                              std::uint32_t pid, bool elevated) {
    StateFile file;
    file.format = kStateFormat;
    file.state = state.state;
    file.reason = state.reason;
    file.since_ms = unix_ms_from_filetime(filetime_of_instant(state.state_since, pass_start, wall_filetime));
    file.updated_ms = unix_ms_from_filetime(wall_filetime);
    file.pid = pid;
    file.elevated = elevated;
    file.launches = state.launches;
    file.failed_starts = state.failed_starts;
    file.focus_set_foreground = saturating_sum(state.focus_set_foreground, state.focus_key_and_set_foreground);
    file.focus_uia = state.focus_uia;
    file.focus_refused = state.focus_refused;
    file.launch_pending = state.launch_pending;
    file.failed_launch_since_ms = std::visit(
        base::Overload{
            [](const MarkNone&) { return std::optional<std::uint64_t>{}; },
            [](const MarkSetAtUnixMs& m) { return std::optional<std::uint64_t>(m.unix_ms); },
            [&](const MarkSetAt& m) {
                return std::optional<std::uint64_t>(
                    unix_ms_from_filetime(filetime_of_instant(m.at, pass_start, wall_filetime)));
            },
        },
        state.failed_launch_mark);
    return file;
}

void carry_over_last_state(SupervisorState& state, const StateFile& last, std::uint64_t wall_filetime,
                           HelperLog& log) {
    auto last_state = helper_state_text(last.state);
    if (!last.failed_launch_since_ms) {
        helper_log(log, LogLevel::Debug,
                   fmt::format("the last run's {} has no failed-launch mark (it was {}: {})", "state.json", last_state,
                               last.reason));
        return;
    }
    auto t = *last.failed_launch_since_ms;
    // A mark in the future, or a clock before 1970, is of age 0.
    auto now_ms = wall_filetime < kFiletimeUnixEpoch ? 0 : unix_ms_from_filetime(wall_filetime);
    auto age_ms = now_ms > t ? now_ms - t : 0;
    helper_log(log, LogLevel::Info,
               fmt::format("the last run's failed-launch mark is carried over (set {} ago; that run was {}: {}): the "
                           "app shows «Игра не запускается» until the game runs {} with its window; nothing is "
                           "launched for it",
                           format_minutes(std::chrono::milliseconds(age_ms)), last_state, last.reason,
                           format_secs(kMarkOffAfter)));
    state.failed_launch_mark = MarkSetAtUnixMs{t};
    state.dirty = true;
}

void take_over_last_state(SupervisorState& state, const std::filesystem::path& write_dir,
                          std::uint64_t wall_filetime, HelperLog& log) {
    auto last = read_state_file(write_dir / "state.json");
    if (!last) {
        helper_log(log, LogLevel::Warn,
                   fmt::format("the last run's state not read ({}): no failed-launch mark carried over; the app shows "
                               "«Игра не запускается» again only if the helper gives up again",
                               last.error()));
        return;
    }
    if (!*last) {
        helper_log(log, LogLevel::Debug,
                   fmt::format("no {} from a last run in {} (the first start after the setup): no failed-launch mark "
                               "to carry over",
                               "state.json", write_dir.string()));
        return;
    }
    carry_over_last_state(state, **last, wall_filetime, log);
}

void StateFileStep::run(SupervisorState& state, Instant pass_start, std::uint64_t wall_filetime, std::uint32_t pid,
                        bool elevated, platform::FileSystem& files, const std::filesystem::path& write_dir,
                        HelperLog& log) {
    bool dirty = std::exchange(state.dirty, false);
    bool due = !last_try_ || dirty ||
               std::chrono::duration_cast<std::chrono::seconds>(span(*last_try_, pass_start)) >= kWriteAtLeastEvery;
    if (!due) return;
    last_try_ = pass_start;
    auto written = write_state_file(files, write_dir, snapshot_state_file(state, pass_start, wall_filetime, pid,
                                                                          elevated));
    if (!written) {
        if (!last_failed_) {
            helper_log(log, LogLevel::Warn,
                       fmt::format("{} not written in {}: {}; the app shows an old state", "state.json",
                                   write_dir.string(), written.error()));
        }
        last_failed_ = true;
        return;
    }
    if (last_failed_) helper_log(log, LogLevel::Info, fmt::format("{} written again", "state.json"));
    last_failed_ = false;
}

}  // namespace halvern::game_helper
