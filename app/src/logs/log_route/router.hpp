#pragma once
// The log router: for every formatted line of the program it decides
// whether the line goes to system.log, to the files of live viewer
// sessions, or to both, and queues it for the writer thread
// `halvern-log-writer` without ever making the logging thread wait. Lines it
// cannot queue are counted and reported by the housekeeping thread in the
// file that lost them.
//
// Lock order: the start lock before the state lock. No log line is emitted
// while the state lock is held: it would be routed and need the same lock.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/src/logs/log_file/log_time.hpp"
#include "app/src/logs/log_file/work.hpp"
#include "app/src/logs/log_file/work_queue.hpp"
#include "app/src/logs/log_route/not_admitted.hpp"
#include "base/error.hpp"
#include "base/log/record.hpp"
#include "base/thread.hpp"
#include "base/time.hpp"
#include "platform/files.hpp"

namespace halvern::app::log_route {

inline constexpr std::string_view kRouteTarget = "halvern_app_lib::log_route";
inline constexpr std::string_view kWriterGone =
    "log files: the writer thread is gone; nothing more reaches the files (stdout and the flight recorder still have "
    "the lines)";

struct RouterSettings {
    std::string build;                          // written into each session file's first line
    base::Duration teardown = std::chrono::seconds(3);
    base::Duration tail_max = std::chrono::seconds(30);
    std::uint64_t queue_lines = 128'000;
    // Lines may carry outside text (an offer, at trace): the queue is bounded
    // in bytes as well; a line past this is counted lost.
    std::uint64_t queue_bytes = 64ull << 20;
    std::uint64_t system_log_max_bytes = 8'388'608;
    std::uint64_t session_keep_days = 7;
    std::uint64_t session_max_files = 100;
    std::uint64_t session_max_bytes = 209'715'200;
    std::uint64_t daily_keep_days = 7;
    std::uint32_t system_log_rotations = 3;
    // Lines that name no session are shared by the files of the sessions
    // that run (started, and live): at most this many, as many as the PC
    // runs at once. A request that has not started takes only its own
    // lines, so a burst of requests costs each of them its own lines and no
    // more.
    std::size_t shared_files_most = 4;
    bool housekeeping = true;
};

// What the router reaches of the machine; tests give their own.
struct RouterEnvironment {
    const base::Clock* clock = &base::system_clock();
    platform::FileSystem* files = &platform::real_files();
    // The logs folder; none by default: the data directory's "logs".
    std::function<base::Result<std::filesystem::path>()> logs_dir;
    base::ThreadStarter start_thread;  // none: detached named threads
    std::function<std::optional<log_file::CivilTime>(std::int64_t unix_s)> local_time = log_file::local_civil_time;
    std::uint32_t pid = 0;  // 0: this process's
};

// The sending end of the writer's queue with its gauge and bounds.
struct WriterHandle {
    mutable log_file::WorkSender tx;  // sending never changes the handle
    std::shared_ptr<log_file::QueueGauge> gauge = std::make_shared<log_file::QueueGauge>();
    std::uint64_t limit = 128'000;
    std::uint64_t byte_limit = 64ull << 20;
};

struct SessionEnd {
    base::Instant at;
    std::string reason;
};

// A line a request logged before its start was admitted, kept as it came
// until then: the whole line, or a file layer line's body with what the
// writer puts in front of it.
struct HeldLine {
    std::string text;
    bool parts = false;
    std::int64_t wall_unix_ms = 0;
    log::Level level = log::Level::Info;
    std::string target;
};
// What one request holds at most before its start is admitted; past it its
// lines are counted, not kept.
inline constexpr std::size_t kHeldLinesMost = 64;
inline constexpr std::size_t kHeldBytesMost = 32 * 1024;

// One viewer session known to the router.
struct SessionLogEntry {
    std::string session_id;  // never empty
    std::string file_name;
    std::optional<SessionEnd> ended;
    base::Instant accepted_at;
    std::optional<base::Instant> tail_done_at;
    log_file::SharedCounters counters = log_file::fresh_counters();
    std::uint64_t file_number = 1;
    std::int64_t telegram_user_id = 0;
    log_file::CivilTime requested;  // local date and time of acceptance
    bool started = false;
    bool file_open = false;  // an OpenSession for it was taken by the queue
    // Its start took its place among the sessions the PC runs. Until then
    // it has no file: its lines are held, and dropped if it never is.
    bool admitted = false;
    std::vector<HeldLine> held;
    std::size_t held_bytes = 0;
    std::uint64_t held_over = 0;  // lines past the bounds, not kept
};

struct RouterState {
    std::optional<WriterHandle> writer;
    std::string level_text = "-";
    std::vector<SessionLogEntry> sessions;
    std::optional<base::Instant> last_sweep;
    log_file::SharedCounters system_counters = log_file::fresh_counters();
    std::uint64_t next_file_number = 1;
    bool session_log_on = false;
    bool closed = false;
    NotAdmittedBook not_admitted;
};

// One per process, shared by the file layer, the `Logging` state, the
// session hooks and, weakly, the housekeeping thread.
struct RouterShared {
    explicit RouterShared(RouterSettings settings, RouterEnvironment env = {});
    RouterShared(const RouterShared&) = delete;
    RouterShared& operator=(const RouterShared&) = delete;

    const RouterSettings settings;
    const RouterEnvironment env;
    std::mutex state_mutex;
    RouterState state;
    std::mutex start_mutex;

    [[nodiscard]] const base::Clock& clock() const { return *env.clock; }
};

// --- rules on one record (all instants monotonic) ---------------------------------

// Not ended, or now before end + teardown (an overflow counts as live).
[[nodiscard]] bool is_live(const SessionLogEntry& e, base::Instant now, base::Duration teardown);
// Whether the record's file shares the lines that name no session: its
// session started, its file is open and it is live.
[[nodiscard]] bool shares_lines(const SessionLogEntry& e, base::Instant now, base::Duration teardown);
// The record's own deadline: none while it has not ended, or when it cannot
// be computed.
[[nodiscard]] std::optional<base::Instant> own_deadline(const SessionLogEntry& e, base::Duration teardown,
                                                        base::Duration tail_max);
[[nodiscard]] bool within_deadline(const SessionLogEntry& e, base::Instant now, base::Duration teardown,
                                   base::Duration tail_max);

// --- routing ----------------------------------------------------------------------

// Whether a target goes to system.log whatever sessions are live: one of
// the system module paths, or one of them followed by "::".
[[nodiscard]] bool is_system_log_target(std::string_view target);

// Whether a formatted line names a session: the id occurs after the line's
// time stamp, level and target, with no ASCII letter, digit, "-" or "_"
// right before or after it (so "s1" is not found in "s10", nor "1" in a
// time stamp).
[[nodiscard]] bool line_names_session(std::string_view line, std::string_view session_id);
// The same over a line's body alone (the message and its fields).
[[nodiscard]] bool body_names_session(std::string_view body, std::string_view session_id);

// One file a line is queued for: its number (0: system.log) and its cells.
struct LineTarget {
    std::uint64_t file_number = 0;
    log_file::FileCounters* counters = nullptr;
};

// The files that share lines naming no session, in list order, at most
// `shared_files_most`; `except` (a session id) left out.
void add_shared_files(const RouterShared& router, const RouterState& state, base::Instant now,
                      std::vector<LineTarget>& targets, std::string_view except = {});

// Puts one line on the queue for every target as one entry with one copy
// of the line, or counts it lost in each target's cells; true when queued.
// Each target counts as a line against the queue's bound, the bytes once.
// Never waits.
bool queue_line_to(const WriterHandle& writer, std::span<const LineTarget> targets, std::string_view line);
// The same for a file layer line, which the writer finishes from its parts.
bool queue_parts_to(const WriterHandle& writer, std::span<const LineTarget> targets,
                    const log_file::LineParts& parts);
// The same for a file layer record sent as it was logged, whose body the
// writer formats.
bool queue_record_to(const WriterHandle& writer, std::span<const LineTarget> targets, const log::Record& record);

// The same for a line a request held before its start was admitted.
bool queue_held_to(const WriterHandle& writer, std::span<const LineTarget> targets, const HeldLine& line);

// Puts one line on the queue for one file, or counts it lost in `counters`;
// true when queued. Never waits.
bool queue_line(const WriterHandle& writer, std::uint64_t file_number, std::string_view line,
                log_file::FileCounters& counters);

// Routes one whole line; a line dropped is never an error to the caller.
void route_line(RouterShared& router, bool system, std::string_view line);
// Routes the file layer's line by the session ids in its body, the same
// way: the writer puts its time stamp, level and target in front.
void route_parts(RouterShared& router, bool system, const log_file::LineParts& parts);
// Routes a file layer record the same way. While the route does not depend
// on the body (a system target, or no session known) the record goes as
// it was logged and the writer formats its body; else its body is formatted
// here, into `body`, outside the state lock, and searched.
void route_record(RouterShared& router, bool system, const log::Record& record, std::string& body);

// --- the writer's start and the per-session switch --------------------------------

struct StartedNow {
    std::filesystem::path logs_dir;
};
struct AlreadyRunning {};
// An error text, or what the start found.
using RouterStart = std::variant<std::string, StartedNow, AlreadyRunning>;

inline constexpr std::string_view kClosedError = "the log files are closed: the app is on its way out";

// The data directory's "logs", or the data directory's error as text.
[[nodiscard]] base::Result<std::filesystem::path> logs_dir();
[[nodiscard]] base::Result<std::filesystem::path> logs_dir_of(const RouterShared& router);

// Starts the writer and housekeeping threads once.
RouterStart log_router(const std::shared_ptr<RouterShared>& router);

// Stores the level text and switches the per-session files on or off.
void set_session_log(RouterShared& router, std::string_view level_text, bool on);

// Whether a writer runs (started and not torn down).
[[nodiscard]] bool writer_running(RouterShared& router);

}  // namespace halvern::app::log_route
