#pragma once
// The helper's side of `state.json`: the snapshot of the supervisor's state
// that a write records, the failed-launch mark carried over from the last
// run, and when the main loop writes.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "base/time.hpp"
#include "game-helper/record/log_file.hpp"
#include "game-helper/record/record.hpp"
#include "game-helper/supervisor/supervisor_state.hpp"

namespace halvern::platform {
class FileSystem;
}

namespace halvern::game_helper {

// A FILETIME as Unix milliseconds; before 1970 is 0.
[[nodiscard]] std::uint64_t unix_ms_from_filetime(std::uint64_t filetime);
// A monotonic instant as wall time: the FILETIME read now less the time
// from the instant to the pass's start; an instant after the pass's start,
// or a result out of range, takes the FILETIME read now.
[[nodiscard]] std::uint64_t filetime_of_instant(Instant instant, Instant pass_start, std::uint64_t wall_filetime);

// The record of one write.
[[nodiscard]] StateFile snapshot_state_file(const SupervisorState& state, Instant pass_start,
                                            std::uint64_t wall_filetime, std::uint32_t pid, bool elevated);

// Logs what the last run left and carries its failed-launch mark over.
void carry_over_last_state(SupervisorState& state, const StateFile& last, std::uint64_t wall_filetime,
                           HelperLog& log);
// The three outcomes of reading the last run's file at start-up.
void take_over_last_state(SupervisorState& state, const std::filesystem::path& write_dir,
                          std::uint64_t wall_filetime, HelperLog& log);

// When the main loop writes: the first pass, a raised `dirty`, or 30 whole
// seconds since the pass that last tried.
class StateFileStep {
public:
    // Runs at the end of each pass; clears `dirty` whether it writes or not.
    void run(SupervisorState& state, Instant pass_start, std::uint64_t wall_filetime, std::uint32_t pid,
             bool elevated, platform::FileSystem& files, const std::filesystem::path& write_dir, HelperLog& log);

private:
    std::optional<Instant> last_try_;
    bool last_failed_ = false;
};

}  // namespace halvern::game_helper
