#pragma once
// `system.log` as the writer thread keeps it: opened lazily for appending,
// its length counted from the length at the opening, rotated into
// system.1.log … system.N.log when a line would take it past its bound.
// The lines of a batch from the queue are held and written together
// (pending_lines.hpp); the writer's own lines go at once, after them.
// Only the writer thread touches it.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "app/src/logs/log_file/pending_lines.hpp"
#include "app/src/logs/log_file/work.hpp"
#include "base/time.hpp"
#include "platform/files.hpp"

namespace halvern::app::log_file {

inline constexpr std::string_view kSystemLogName = "system.log";

struct SystemLog {
    platform::FileSystem* files = &platform::real_files();
    std::unique_ptr<platform::WritableFile> file;  // none: opened on the next write
    std::filesystem::path logs_dir;
    std::uint64_t size = 0;         // the length at the opening, plus every byte written since
    std::uint64_t max_bytes = 8'388'608;
    std::uint64_t retry_at = 0;     // after a failed rotation: no new try below this size
    std::uint32_t kept = 3;         // rotated files kept, at least 1
    SharedCounters counters = fresh_counters();  // the global ones: writes to system.log
    const base::Clock* clock = &base::system_clock();
    PendingLines held;  // not yet written; `size` does not count them
};

// Opens a log file for appending, created 0600 when missing, never through
// a link; its current length (0 when it cannot be read) comes with it.
// Where the name holds what is not a file of its own (a link, a file with
// another name besides), a fresh file is started in its place, its first
// line saying so (`platform::open_own_log_file`).
struct OpenedLog {
    std::unique_ptr<platform::WritableFile> file;
    std::uint64_t size = 0;
};
[[nodiscard]] platform::FileResult<OpenedLog> open_log_for_append(platform::FileSystem& files,
                                                                  const std::filesystem::path& path,
                                                                  const base::Clock& clock = base::system_clock());

// Appends `text` whole; a failed open or write is noted in the global
// tally and the text is lost.
void append_system_log(SystemLog& log, std::string_view text);

// Writes what is held, then `text`, rotating first when `text` would take
// the file past its bound.
void rotate_system_log(SystemLog& log, std::string_view text);

// Holds `text` for the next write of what is held; when it would take the
// file past its bound (counting what is held as written), it is written
// now with `rotate_system_log` instead.
void hold_system_log(SystemLog& log, std::string_view text);

// Writes what is held, opening the file when it is not open; a failed open
// or write is noted in the global tally for each line it lost.
void write_held_system_log(SystemLog& log);

}  // namespace halvern::app::log_file
