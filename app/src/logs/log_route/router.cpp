#include "app/src/logs/log_route/router.hpp"

#include <unistd.h>

#include <array>
#include <vector>

#include <fmt/format.h>

#include "app/src/logs/log_file/system_log.hpp"
#include "app/src/logs/log_file/writer.hpp"
#include "app/src/logs/log_route/housekeeping.hpp"
#include "app/src/logs/log_route/session_files.hpp"
#include "base/log/line_format.hpp"
#include "base/log/log.hpp"
#include "base/thread_stack.hpp"
#include "core/state/config/data_dir.hpp"
#include "platform/folder_security.hpp"
#include "platform/thread_priority.hpp"

namespace halvern::app::log_route {

namespace lf = log_file;

namespace {

constexpr std::array<std::string_view, 13> kSystemTargets = {
    "halvern_app_lib::system",         "halvern_app_lib::system_events",   "halvern_core::goodbye",
    "halvern_core::entry",             "halvern_app_lib::updater",         "halvern_app_lib::fakerinput_setup",
    "halvern_app_lib::game_helper",    "halvern_app_lib::staged_file",     "halvern_app_lib::autostart",
    "halvern_app_lib::diagnostics",    "halvern_app_lib::toast_identity",  "halvern_app_lib::webview_runtime",
    "halvern_app_lib::start_failure",
};

std::optional<base::Instant> checked_add(base::Instant at, base::Duration d) {
    if (at.time_since_epoch().count() > base::Instant::max().time_since_epoch().count() - d.count()) return std::nullopt;
    return at + d;
}

bool is_name_byte(char c) {
    return c == '-' || c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

base::ThreadStarter starter_of(const RouterEnvironment& env) {
    return env.start_thread ? env.start_thread : base::detached_thread_starter(base::spawned_thread_stack_bytes());
}

}  // namespace

RouterShared::RouterShared(RouterSettings s, RouterEnvironment e) : settings(std::move(s)), env(std::move(e)) {}

bool is_live(const SessionLogEntry& e, base::Instant now, base::Duration teardown) {
    if (!e.ended) return true;
    auto until = checked_add(e.ended->at, teardown);
    return !until || now < *until;
}

bool shares_lines(const SessionLogEntry& e, base::Instant now, base::Duration teardown) {
    return e.started && e.file_open && is_live(e, now, teardown);
}

void add_shared_files(const RouterShared& router, const RouterState& st, base::Instant now, std::vector<LineTarget>& targets,
                      std::string_view except) {
    std::size_t added = 0;
    for (auto& e : st.sessions) {
        if (added == router.settings.shared_files_most) break;
        if (e.session_id == except || !shares_lines(e, now, router.settings.teardown)) continue;
        targets.push_back({e.file_number, e.counters.get()});
        ++added;
    }
}

std::optional<base::Instant> own_deadline(const SessionLogEntry& e, base::Duration teardown, base::Duration tail_max) {
    if (!e.ended) return std::nullopt;
    auto after_teardown = checked_add(e.ended->at, teardown);
    if (!after_teardown) return std::nullopt;
    if (e.tail_done_at) return std::max(*after_teardown, *e.tail_done_at);
    if (e.started) return checked_add(e.ended->at, tail_max);
    return after_teardown;
}

bool within_deadline(const SessionLogEntry& e, base::Instant now, base::Duration teardown, base::Duration tail_max) {
    if (!e.ended) return true;
    auto deadline = own_deadline(e, teardown, tail_max);
    return !deadline || now < *deadline;
}

bool is_system_log_target(std::string_view target) {
    for (std::string_view path : kSystemTargets) {
        if (target == path) return true;
        if (target.size() > path.size() + 2 && target.starts_with(path) && target.substr(path.size(), 2) == "::") {
            return true;
        }
    }
    return false;
}

bool body_names_session(std::string_view body, std::string_view session_id) {
    if (session_id.empty()) return false;
    for (std::size_t at = body.find(session_id); at != std::string_view::npos; at = body.find(session_id, at + 1)) {
        bool clear_before = at == 0 || !is_name_byte(body[at - 1]);
        std::size_t end = at + session_id.size();
        bool clear_after = end == body.size() || !is_name_byte(body[end]);
        if (clear_before && clear_after) return true;
    }
    return false;
}

bool line_names_session(std::string_view line, std::string_view session_id) {
    // The message starts after the first ": ", which ends the target (time
    // stamps and targets hold no ": ").
    auto body_at = line.find(": ");
    if (body_at == std::string_view::npos) return false;
    return body_names_session(line.substr(body_at + 2), session_id);
}

namespace {

// Counts the line in the gauge against its bounds and sends it with
// `send(files)`; refused or unsent, it is counted lost for every target.
template <class Send>
bool queue_counted(const WriterHandle& writer, std::span<const LineTarget> targets, std::uint64_t bytes, Send send) {
    if (targets.empty()) return true;
    auto& gauge = *writer.gauge;
    const std::uint64_t copies = targets.size();
    auto refuse = [&] {
        gauge.lines.fetch_sub(copies, std::memory_order_relaxed);
        gauge.bytes.fetch_sub(bytes, std::memory_order_relaxed);
        for (const auto& t : targets) t.counters->lost.fetch_add(1, std::memory_order_relaxed);
        return false;
    };
    const std::uint64_t lines_before = gauge.lines.fetch_add(copies, std::memory_order_relaxed);
    const std::uint64_t bytes_before = gauge.bytes.fetch_add(bytes, std::memory_order_relaxed);
    if (lines_before + copies > writer.limit || bytes_before + bytes > writer.byte_limit) return refuse();
    // The numbers on the stack for the few files a line goes to.
    constexpr std::size_t kOnStack = 16;
    std::array<std::uint64_t, kOnStack> few;
    std::vector<std::uint64_t> many;
    std::span<std::uint64_t> files;
    if (targets.size() <= kOnStack) {
        files = std::span(few).first(targets.size());
    } else {
        many.resize(targets.size());
        files = many;
    }
    for (std::size_t i = 0; i < targets.size(); ++i) files[i] = targets[i].file_number;
    if (!send(std::span<const std::uint64_t>(files))) return refuse();
    return true;
}

// The targets of one line, kept for the next line of the thread: routing
// runs under the state lock and emits nothing, so it never runs twice at
// once on a thread.
std::vector<LineTarget>& scratch_targets() {
    thread_local std::vector<LineTarget> targets;
    targets.clear();
    return targets;
}
// The records that hold the line, the same way.
std::vector<SessionLogEntry*>& scratch_holders() {
    thread_local std::vector<SessionLogEntry*> holders;
    holders.clear();
    return holders;
}

// The files a line goes to, by the rules of `route_line`; `body` is where
// session ids are looked for. A line that names a request not admitted yet
// is that request's alone: `holders` get it while they have room; one that
// names a request that ended without being admitted is dropped.
void route_to(RouterShared& router, bool system, std::string_view body, std::vector<LineTarget>& targets,
              std::vector<SessionLogEntry*>& holders) {
    const auto& settings = router.settings;
    RouterState& st = router.state;
    if (st.sessions.empty()) {
        targets.push_back({0, st.system_counters.get()});
        return;
    }
    // Only a session's liveness needs the time.
    const base::Instant now = router.clock().now();
    auto live_files = [&] { add_shared_files(router, st, now, targets); };
    if (system) {
        targets.push_back({0, st.system_counters.get()});
        live_files();
        return;
    }
    bool held = false;
    for (auto& e : st.sessions) {
        if (e.admitted) {
            if (e.file_open && within_deadline(e, now, settings.teardown, settings.tail_max) &&
                body_names_session(body, e.session_id)) {
                targets.push_back({e.file_number, e.counters.get()});
            }
        } else if (body_names_session(body, e.session_id)) {
            held = true;
            if (e.ended) {
                st.not_admitted.count_line(now);
            } else if (e.held.size() >= kHeldLinesMost || e.held_bytes + body.size() > kHeldBytesMost) {
                ++e.held_over;
            } else {
                holders.push_back(&e);
            }
        }
    }
    if (held && targets.empty()) return;
    if (targets.empty()) live_files();
    if (targets.empty()) targets.push_back({0, st.system_counters.get()});
}

void hold(std::vector<SessionLogEntry*>& holders, HeldLine line) {
    for (std::size_t i = 0; i < holders.size(); ++i) {
        SessionLogEntry& e = *holders[i];
        e.held_bytes += line.text.size();
        if (i + 1 == holders.size()) {
            e.held.push_back(std::move(line));
        } else {
            e.held.push_back(line);
        }
    }
}

}  // namespace

bool queue_held_to(const WriterHandle& writer, std::span<const LineTarget> targets, const HeldLine& line) {
    if (!line.parts) return queue_line_to(writer, targets, line.text);
    return queue_parts_to(writer, targets, lf::LineParts{line.wall_unix_ms, line.level, line.target, line.text});
}

bool queue_line_to(const WriterHandle& writer, std::span<const LineTarget> targets, std::string_view line) {
    return queue_counted(writer, targets, line.size(),
                         [&](std::span<const std::uint64_t> files) { return writer.tx.send_text(files, line); });
}

bool queue_parts_to(const WriterHandle& writer, std::span<const LineTarget> targets,
                    const log_file::LineParts& parts) {
    return queue_counted(writer, targets, parts.target.size() + parts.body.size(),
                         [&](std::span<const std::uint64_t> files) { return writer.tx.send_parts(files, parts); });
}

bool queue_record_to(const WriterHandle& writer, std::span<const LineTarget> targets, const log::Record& record) {
    return queue_counted(writer, targets, lf::record_queued_bytes(record),
                         [&](std::span<const std::uint64_t> files) { return writer.tx.send_record(files, record); });
}

bool queue_line(const WriterHandle& writer, std::uint64_t file_number, std::string_view line,
                lf::FileCounters& counters) {
    const LineTarget target{file_number, &counters};
    return queue_line_to(writer, std::span(&target, 1), line);
}

void route_line(RouterShared& router, bool system, std::string_view line) {
    // The message starts after the first ": ", which ends the target (time
    // stamps and targets hold no ": ").
    const auto body_at = line.find(": ");
    const std::string_view body = body_at == std::string_view::npos ? std::string_view() : line.substr(body_at + 2);
    auto& targets = scratch_targets();
    auto& holders = scratch_holders();
    std::lock_guard lock(router.state_mutex);
    if (!router.state.writer) return;
    route_to(router, system, body, targets, holders);
    if (!holders.empty()) hold(holders, HeldLine{std::string(line), false, 0, log::Level::Info, {}});
    (void)queue_line_to(*router.state.writer, targets, line);
}

void route_parts(RouterShared& router, bool system, const log_file::LineParts& parts) {
    auto& targets = scratch_targets();
    auto& holders = scratch_holders();
    std::lock_guard lock(router.state_mutex);
    if (!router.state.writer) return;
    route_to(router, system, parts.body, targets, holders);
    if (!holders.empty()) {
        hold(holders, HeldLine{std::string(parts.body), true, parts.wall_unix_ms, parts.level, std::string(parts.target)});
    }
    (void)queue_parts_to(*router.state.writer, targets, parts);
}

void route_record(RouterShared& router, bool system, const log::Record& record, std::string& body) {
    auto& targets = scratch_targets();
    auto& holders = scratch_holders();
    bool formatted = false;
    for (;;) {
        {
            std::lock_guard lock(router.state_mutex);
            if (!router.state.writer) return;
            if (system || router.state.sessions.empty()) {
                route_to(router, system, {}, targets, holders);
                (void)queue_record_to(*router.state.writer, targets, record);
                return;
            }
            if (formatted) {
                route_to(router, system, body, targets, holders);
                if (!holders.empty()) {
                    hold(holders, HeldLine{body, true, record.wall_unix_ms, record.level, std::string(record.target)});
                }
                (void)queue_parts_to(*router.state.writer, targets,
                                     lf::LineParts{record.wall_unix_ms, record.level, record.target, body});
                return;
            }
        }
        // Sessions are known: the body decides the route. Formatted with no
        // lock held, then looked at again, as they may have changed.
        body.clear();
        log::append_line_body(body, record);
        formatted = true;
    }
}

base::Result<std::filesystem::path> logs_dir() {
    auto dir = core::paths::data_dir();
    if (!dir) return base::fail(dir.error().display());
    return *dir / "logs";
}

base::Result<std::filesystem::path> logs_dir_of(const RouterShared& router) {
    return router.env.logs_dir ? router.env.logs_dir() : logs_dir();
}

RouterStart log_router(const std::shared_ptr<RouterShared>& router) {
    // The logs folder.
    auto logs = logs_dir_of(*router);
    if (!logs) return logs.error().display();
    // One start at a time.
    std::lock_guard start(router->start_mutex);
    {
        std::lock_guard lock(router->state_mutex);
        if (router->state.closed) return std::string(kClosedError);
        if (router->state.writer) return AlreadyRunning{};
    }
    // 4. Folder, file and thread, with no lock but the start lock.
    const auto& settings = router->settings;
    platform::FileSystem& files = *router->env.files;
    const auto system_path = *logs / lf::kSystemLogName;
    auto [tx, rx] = lf::work_queue();
    auto gauge = std::make_shared<lf::QueueGauge>();
    std::shared_ptr<lf::SharedCounters::element_type> system_counters;
    {
        std::lock_guard lock(router->state_mutex);
        system_counters = router->state.system_counters;
    }
    auto failed = [&](const std::string& error) -> RouterStart {
        return fmt::format("open {}: {}", system_path.string(), error);
    };
    // The folder is this user's own, as the data folder is: through a link,
    // or in a folder another user may change the way to, the log's lines
    // would land where that user chose. The way to it is checked before
    // anything is made on it.
    if (auto way = platform::own_folder(logs->parent_path(), false); !way) return way.error();
    if (auto made = files.create_directories(*logs); !made) return failed(made.error().display());
    if (auto own = platform::own_folder(*logs, false); !own) return own.error();
    auto opened = lf::open_log_for_append(files, system_path, *router->env.clock);
    if (!opened) return failed(opened.error().display());
    auto writer = std::make_shared<lf::LogWriter>();
    writer->system.files = &files;
    writer->system.file = std::move(opened->file);
    writer->system.logs_dir = *logs;
    writer->system.size = opened->size;
    writer->system.max_bytes = settings.system_log_max_bytes;
    writer->system.kept = std::max<std::uint32_t>(settings.system_log_rotations, 1);
    writer->system.counters = system_counters;
    writer->system.clock = router->env.clock;
    writer->gauge = gauge;
    writer->limits = lf::RetentionLimits{settings.session_keep_days, settings.session_max_files,
                                         settings.session_max_bytes, settings.daily_keep_days};
    auto receiver = std::make_shared<lf::WorkReceiver>(std::move(rx));
    auto started = starter_of(router->env)("halvern-log-writer", [writer, receiver] {
        // Woken by every line, it must not push aside the thread that
        // logged it; refused, it runs as any thread.
        (void)platform::run_current_thread_as_background();
        lf::log_files_step(std::move(*writer), std::move(*receiver));
    });
    if (!started) return failed(started.error().display());
    // The retention sweep and the system log's file.
    bool sweep_refused = false;
    std::uint64_t opened_files = 0;
    {
        std::lock_guard lock(router->state_mutex);
        RouterState& st = router->state;
        if (st.closed) return std::string(kClosedError);  // the writer ends as its queue's end goes
        const base::Instant now = router->clock().now();
        sweep_refused = !tx.try_send(lf::Sweep{});
        st.last_sweep = now;
        st.writer = WriterHandle{std::move(tx), gauge, settings.queue_lines, settings.queue_bytes};
        if (st.session_log_on) opened_files = open_live_session_files(*router, st, now);
    }
    if (sweep_refused) HLOG_WARN(kRouteTarget, "log files: the writer thread ended as it started; nothing is written");
    if (opened_files > 0) {
        HLOG_DEBUG(kRouteTarget, "session log: the files of the sessions live now are opened", {"opened", opened_files});
    }
    // The housekeeping thread.
    if (settings.housekeeping) {
        std::weak_ptr<RouterShared> weak = router;
        if (auto hk = starter_of(router->env)("halvern-log-housekeeping", [weak] { run_log_housekeeping(weak); }); !hk) {
            HLOG_WARN(kRouteTarget, fmt::format("log files: the housekeeping thread did not start ({}); lines the files "
                                                "lose are reported only on exit, and a session's file closes only then",
                                                hk.error().display()));
        }
    }
    return StartedNow{*logs};
}

void set_session_log(RouterShared& router, std::string_view level_text, bool on) {
    std::uint64_t opened = 0;
    {
        std::lock_guard lock(router.state_mutex);
        router.state.level_text = std::string(level_text);
        router.state.session_log_on = on;
        if (on) opened = open_live_session_files(router, router.state, router.clock().now());
    }
    if (on && opened > 0) {
        HLOG_DEBUG(kRouteTarget, "session log: the log is on; the files of the sessions live now are opened",
                   {"opened", opened});
    }
}

bool writer_running(RouterShared& router) {
    std::lock_guard lock(router.state_mutex);
    return router.state.writer.has_value() && !router.state.closed;
}

}  // namespace halvern::app::log_route
