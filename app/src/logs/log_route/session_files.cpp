/*
 * Moves each viewer session's record through its life: accepted, admitted, started, ended and last
 * task stopped, opening and closing the session's log file on the way. The record sits in the
 * router's shared session list, and the event functions change it under the state mutex. Opening,
 * closing and every line for a file are messages tried on the writer's queue, so nothing here
 * touches a file itself. The functions note under the lock what they found and log it after
 * release. The member functions at the end only forward to the free functions of the same names.
 */
#include "app/src/logs/log_route/session_files.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "app/src/logs/log_file/file_name_safe.hpp"
#include "app/src/logs/log_file/own_lines.hpp"
#include "app/src/logs/log_file/retention.hpp"
#include "base/log/log.hpp"

namespace halvern::app::log_route {

namespace lf = log_file;

namespace {

// Gives "a,b" for two tags and "-" for none, so the alongside= field of a session file's first
// line has a value even when the session runs alone.
std::string joined_or_dash(const std::vector<std::string>& tags) {
    if (tags.empty()) return "-";
    std::string out;
    for (const auto& t : tags) {
        if (!out.empty()) out.push_back(',');
        out += t;
    }
    return out;
}

// The tags of the records other than `id` whose files share the lines that
// name no session, in list order.
std::vector<std::string> alongside_tags(const RouterShared& router, const RouterState& st, std::string_view id,
                                        base::Instant now) {
    std::vector<std::string> out;
    std::size_t added = 0;
    for (const auto& e : st.sessions) {
        // The cap counts sharing sessions only, after the skip below: with a cap of 4 and six
        // others sharing, the first four in list order are named.
        if (added == router.settings.shared_files_most) break;
        if (e.session_id == id || !shares_lines(e, now, router.settings.teardown)) continue;
        out.push_back(lf::file_name_safe(e.session_id));
        ++added;
    }
    return out;
}

// A pid of 0 in the environment means none was given, so the process's own is asked for; tests can
// set a fixed one.
std::uint32_t pid_of(const RouterShared& router) {
    return router.env.pid != 0 ? router.env.pid : static_cast<std::uint32_t>(::getpid());
}

// Linear search by exact id, null when there is no record. The pointer goes into the session
// vector, so it holds only while the caller keeps the state lock and until a record is added or
// erased.
SessionLogEntry* find(RouterState& st, std::string_view id) {
    for (auto& e : st.sessions) {
        if (e.session_id == id) return &e;
    }
    return nullptr;
}

}  // namespace

// The zero-padded date comes first, so names sort by time of request. A session whose safe id is
// "s1", requested on 5 March 2024 at 07:08:09, gets "2024-03-05_07-08-09_s1.log".
std::string session_file_name(const lf::CivilTime& at, std::string_view session_id) {
    return fmt::format("{:04}-{:02}-{:02}_{:02}-{:02}-{:02}_{}.log", at.year, at.month, at.day, at.hour, at.minute,
                       at.second, lf::file_name_safe(session_id));
}

// Builds the message that opens a session's file: its name, a complete first line, a short
// identity text, the record's counters and the file number that later lines and the close refer
// to. It reads the record and the caller's level text without locking, so callers hold the state
// lock. The time in requested= is the local time of acceptance, which can be well before the
// opening.
lf::OpenSession build_open_session_file(const RouterShared& router, const SessionLogEntry& record,
                                        std::string_view level_text, std::string_view alongside,
                                        std::string_view reason) {
    const auto& r = record.requested;
    std::string first = lf::format_log_file_line(
        log::Level::Info,
        fmt::format("session log opened session={} telegram_user_id={} build={} log_level={} pid={} "
                    "requested={:04}-{:02}-{:02} {:02}:{:02}:{:02} file={} alongside={} opened_on={}",
                    record.session_id, record.telegram_user_id, router.settings.build, level_text, pid_of(router),
                    r.year, r.month, r.day, r.hour, r.minute, r.second, record.file_name, alongside, reason),
        router.clock());
    return lf::OpenSession{record.file_name, std::move(first),
                           fmt::format("session={} telegram_user_id={} alongside={}", record.session_id,
                                       record.telegram_user_id, alongside),
                           record.counters, record.file_number};
}

// The order of the tests matters: a recorded tail end wins even if the session never started.
// Without one, a started session is closed as "tail_timeout" and one that never started as
// "not_started".
std::string_view close_reason_of(const SessionLogEntry& record) {
    if (record.tail_done_at) return "finished";
    if (record.started) return "tail_timeout";
    return "not_started";
}

// Takes the record by value because callers hand over one already removed from the list. False
// means just that the queue did not take the close message.
bool close_session_file(const WriterHandle* writer, bool on, SessionLogEntry record, std::string_view close_reason,
                        base::Instant now) {
    // No writer, or a file that was never opened, leaves nothing to close and counts as success,
    // so the caller does not report a lost writer.
    if (!writer || !record.file_open) return true;
    std::optional<lf::SessionSummary> summary;
    // The closing summary is sent only while session files are switched on; otherwise the file is
    // closed without one.
    if (on) {
        // An instant earlier than the acceptance gives an open time of zero, not a negative one.
        auto open_for = now > record.accepted_at ? now - record.accepted_at : base::Duration::zero();
        summary = lf::SessionSummary{record.session_id,
                                     record.ended ? std::optional<std::string>(record.ended->reason) : std::nullopt,
                                     std::chrono::duration_cast<std::chrono::nanoseconds>(open_for)};
    }
    return writer->tx.try_send(lf::CloseSession{std::move(summary), std::string(close_reason), record.file_number});
}

// Opens files for admitted sessions that have none and returns how many opens the queue took. It
// works on the state directly, so the caller must hold the state lock. Ended records still in the
// list qualify too. A refused open leaves file_open false, so a later call tries that session
// again.
std::uint64_t open_live_session_files(const RouterShared& router, RouterState& st, base::Instant now) {
    if (!st.writer) return 0;
    std::vector<std::size_t> taken;
    for (std::size_t i = 0; i < st.sessions.size(); ++i) {
        const SessionLogEntry& e = st.sessions[i];
        // A request not admitted yet gets its file when it is.
        if (e.file_open || !e.admitted) continue;
        std::string alongside = joined_or_dash(alongside_tags(router, st, e.session_id, now));
        if (st.writer->tx.try_send(build_open_session_file(router, e, st.level_text, alongside, "log_switched_on"))) {
            taken.push_back(i);
        }
    }
    // The flags are set after the loop, so every alongside list of this pass names only sessions
    // whose files were open before it.
    for (std::size_t i : taken) st.sessions[i].file_open = true;
    return taken.size();
}

// Adds the record of a new request, without a file and not yet admitted. The clock and the local
// time are read before the lock is taken, which keeps the time conversion out of the locked part.
void session_log_accepted(RouterShared& router, std::string_view id, std::int64_t telegram_user_id) {
    const base::Instant now = router.clock().now();
    const std::int64_t wall_ms = router.clock().wall_unix_ms();
    // Rounds milliseconds down to whole seconds before 1970 as well: -1 ms becomes -1000 / 1000 =
    // -1 s, where plain division would give 0. -1000 ms also gives -1.
    auto local = router.env.local_time(wall_ms >= 0 ? wall_ms / 1000 : (wall_ms - 999) / 1000);
    // A session without an id keeps to the system log.
    if (id.empty()) {
        HLOG_WARN(kRouteTarget, "session log: a session with an empty id; its lines stay in the system log",
                  {"telegram_user_id", telegram_user_id});
        return;
    }
    // The session's record.
    SessionLogEntry record;
    record.session_id = std::string(id);
    // If the local time cannot be worked out, a default CivilTime stands in, and the file name and
    // the requested= field are built from that.
    record.requested = local.value_or(lf::CivilTime{});
    record.file_name = session_file_name(record.requested, id);
    record.accepted_at = now;
    record.telegram_user_id = telegram_user_id;
    std::vector<std::string> alongside;
    bool file_open = false;
    // Copied because the record is moved into the list below. The copy is also the signal for the
    // log lines after the lock: cleared, it means the id already had a record.
    std::string file_name = record.file_name;
    {
        std::lock_guard lock(router.state_mutex);
        RouterState& st = router.state;
        if (st.closed) return;
        // A session not routed yet gets its file.
        if (find(st, id) == nullptr) {
            record.file_number = st.next_file_number;
            // The counter stays at its maximum instead of wrapping, since a wrap would hand out 0,
            // the number that stands for system.log.
            if (st.next_file_number != std::numeric_limits<std::uint64_t>::max()) ++st.next_file_number;
            alongside = alongside_tags(router, st, id, now);
            // The note to the others waits for the start: a request
            // shares no lines with them before. Its file waits for its
            // start's admission: a page can send requests by the thousand,
            // and a file for each would hold a descriptor and write lines
            // of its own into system.log; until then its lines are held.
            file_open = record.file_open;
            st.sessions.push_back(std::move(record));
        } else {
            file_name.clear();
        }
    }
    if (file_name.empty()) {
        HLOG_DEBUG(kRouteTarget, "session log: a second request for a session that has its file; it keeps it",
                   {"session", id});
        return;
    }
    HLOG_DEBUG(kRouteTarget, "session log: this session's lines go to its own file from here", {"session", id},
               {"telegram_user_id", telegram_user_id},
               {"file", fmt::format("{}\\{}", lf::kSessionsFolder, file_name)}, {"file_open", file_open},
               {"alongside", joined_or_dash(alongside)});
}

// Turns a waiting request into a session with a file, once. A repeated call changes nothing, and
// an unknown or already ended session is only logged. The open message, the held lines and the
// note on lines not kept are queued in that order under one hold of the state lock.
void session_log_admitted(RouterShared& router, std::string_view id) {
    const base::Instant now = router.clock().now();
    enum class Seen { none, again, first } seen = Seen::none;
    bool file_open = false;
    std::size_t held = 0;
    std::uint64_t over = 0;
    {
        std::lock_guard lock(router.state_mutex);
        RouterState& st = router.state;
        SessionLogEntry* e = find(st, id);
        if (e && e->admitted) {
            seen = Seen::again;
        } else if (e && !e->ended) {
            seen = Seen::first;
            e->admitted = true;
            held = e->held.size();
            over = e->held_over;
            // With session files off, or when the queue refuses the open, file_open stays false;
            // the record is admitted all the same, so open_live_session_files can give it a file
            // later.
            if (st.writer && st.session_log_on) {
                e->file_open = st.writer->tx.try_send(build_open_session_file(
                    router, *e, st.level_text, joined_or_dash(alongside_tags(router, st, id, now)), "request_accepted"));
            }
            file_open = e->file_open;
            // What it held goes where its lines go from now: its file, or
            // the system log without one.
            if (st.writer) {
                const LineTarget target = file_open ? LineTarget{e->file_number, e->counters.get()}
                                                    : LineTarget{0, st.system_counters.get()};
                // Queued after the open message, so the writer has been told of the file number
                // before a line uses it. Routing needs the state lock too, so lines routed once it
                // is released come behind these.
                for (const HeldLine& line : e->held) (void)queue_held_to(*st.writer, std::span(&target, 1), line);
                // A request that logged 70 short lines has 64 held and 6 counted here. The note is
                // formatted by hand and queued directly, because a normal log call would be routed
                // and need the state lock held here.
                if (over > 0) {
                    (void)queue_line_to(
                        *st.writer, std::span(&target, 1),
                        lf::format_log_file_line(
                            log::Level::Warn,
                            fmt::format("session log: {} lines of this session's request before its start was admitted "
                                        "were not kept (it holds {} lines or {} bytes at most) session={}",
                                        over, kHeldLinesMost, kHeldBytesMost, id),
                            router.clock()));
                }
            }
            // Swapping with an empty vector frees the memory, where clear() would keep the
            // capacity for as long as the record lives. This happens with or without a writer.
            std::vector<HeldLine>().swap(e->held);
            e->held_bytes = 0;
            e->held_over = 0;
        }
    }
    // From here the lock is released, so log calls may be routed again; the outcome was kept in
    // locals because the record may change or go at any time.
    switch (seen) {
        case Seen::none:
            HLOG_DEBUG(kRouteTarget, "session log: an admitted start of a request with no record, or one that ended",
                       {"session", id});
            return;
        case Seen::again: return;
        case Seen::first: break;
    }
    HLOG_DEBUG(kRouteTarget, "session log: the session's start was admitted; its file opens with the lines held since its request",
               {"session", id}, {"file_open", file_open}, {"held", static_cast<std::uint64_t>(held)}, {"not_kept", over});
}

// Counts the refusal per user and reason without touching the session list. The line count is 0
// because no record held anything for this request.
void session_log_refused(RouterShared& router, std::int64_t telegram_user_id, std::string_view reason) {
    const base::Instant now = router.clock().now();
    std::lock_guard lock(router.state_mutex);
    router.state.not_admitted.count(telegram_user_id, reason, 0, now);
}

void session_log_late(RouterShared& router, std::optional<std::int64_t> telegram_user_id, std::string_view kind) {
    const base::Instant now = router.clock().now();
    std::lock_guard lock(router.state_mutex);
    router.state.not_admitted.count_late(telegram_user_id, kind, now);
}

// Marks the session started, which is one of the conditions for sharing lines that name no
// session. Only the first start has an effect; a repeated one is accepted silently.
void session_log_started(RouterShared& router, std::string_view id) {
    const base::Instant now = router.clock().now();
    bool found = false;
    {
        std::lock_guard lock(router.state_mutex);
        RouterState& st = router.state;
        if (auto* e = find(st, id); e && !e->started) {
            // Must be set before shares_lines is asked below, which is false for a session that
            // has not started. A session without an open file still gets no note sent to the
            // others.
            e->started = true;
            found = true;
            // From its start the session shares the lines that name none:
            // the files that shared them already are told.
            if (st.writer && shares_lines(*e, now, router.settings.teardown)) {
                std::string note = lf::format_log_file_line(
                    log::Level::Info,
                    fmt::format("session log: another session is live alongside this one, {} (session={}); until it "
                                "ends, lines that name no session are written to both files",
                                lf::file_name_safe(id), id),
                    router.clock());
                std::vector<LineTarget> targets;
                // Leaves out the session itself, so the note reaches only the other files.
                add_shared_files(router, st, now, targets, id);
                (void)queue_line_to(*st.writer, targets, note);
            }
        } else if (e) {
            found = true;
        }
    }
    if (!found) HLOG_TRACE(kRouteTarget, "session log: a start for a session with no file", {"session", id});
}

// Records the first end and its reason; later ones are only traced. The record stays in the list,
// since the session still shares lines through its teardown and takes its own lines after that.
void session_log_ended(RouterShared& router, std::string_view id, std::string_view reason) {
    const base::Instant now = router.clock().now();
    enum class Seen { none, second, first } seen = Seen::none;
    bool started = false;
    {
        std::lock_guard lock(router.state_mutex);
        RouterState& st = router.state;
        SessionLogEntry* e = find(st, id);
        if (e == nullptr) {
            seen = Seen::none;
        } else if (e->ended) {
            seen = Seen::second;
        } else {
            seen = Seen::first;
            started = e->started;
            // Asked before the end is recorded. With a teardown of zero the session would no
            // longer be live right after the next line, and the others would not be told that it
            // ended.
            const bool shared = shares_lines(*e, now, router.settings.teardown);
            e->ended = SessionEnd{now, std::string(reason)};
            // Never admitted: what it held is dropped, and counted for the
            // summary; lines that name it until its deadline are dropped too.
            if (!e->admitted) {
                // Both kinds of dropped lines go into the count: 64 held and 6 past the bounds are
                // reported as 70.
                st.not_admitted.count(e->telegram_user_id, reason, e->held.size() + e->held_over, now);
                std::vector<HeldLine>().swap(e->held);
                e->held_bytes = 0;
                e->held_over = 0;
            }
            // Only a session that shared lines with the others tells them.
            if (st.writer && shared) {
                std::string note = lf::format_log_file_line(
                    log::Level::Info,
                    fmt::format("session log: the session alongside, {}, ended ({}); after its teardown ({} s) lines "
                                "that name no session are this session's alone again",
                                lf::file_name_safe(id), reason,
                                std::chrono::duration_cast<std::chrono::seconds>(router.settings.teardown).count()),
                    router.clock());
                std::vector<LineTarget> targets;
                add_shared_files(router, st, now, targets, id);
                (void)queue_line_to(*st.writer, targets, note);
            }
        }
    }
    switch (seen) {
        case Seen::none:
            HLOG_DEBUG(kRouteTarget,
                       "session log: an end for a session with no file: a request refused before it was accepted, or "
                       "one whose file has closed",
                       {"session", id}, {"reason", reason});
            return;
        case Seen::second:
            HLOG_TRACE(kRouteTarget, "session log: a second end for a session; the first counts", {"session", id},
                       {"reason", reason});
            return;
        case Seen::first: break;
    }
    HLOG_DEBUG(kRouteTarget,
               fmt::format("session log: the session ended; lines that name no session still come to its file for its "
                           "teardown, then only its own until its last task stops{}",
                           started ? "" : " (it never started: its file closes after the teardown)"),
               {"session", id}, {"reason", reason}, {"started", started},
               {"teardown_ms", base::to_ms(router.settings.teardown)},
               {"tail_max_ms", base::to_ms(router.settings.tail_max)});
}

// Notes when the session's last task stopped. The file closes here only if the session has ended
// and its deadline has passed; otherwise the record stays, and the stored instant lets
// close_reason_of answer "finished" later.
void session_log_tail_done(RouterShared& router, std::string_view id) {
    const base::Instant now = router.clock().now();
    bool found = false;
    bool writer_gone = false;
    {
        std::lock_guard lock(router.state_mutex);
        RouterState& st = router.state;
        for (auto it = st.sessions.begin(); it != st.sessions.end(); ++it) {
            if (it->session_id != id) continue;
            found = true;
            it->tail_done_at = now;
            // Computed after tail_done_at is set, so the deadline takes the finished tail into
            // account. It is empty for a session that has not ended, and then nothing is closed.
            auto deadline = own_deadline(*it, router.settings.teardown, router.settings.tail_max);
            if (it->ended && deadline && now >= *deadline) {
                // Moved out first because erase destroys the element and invalidates the iterator;
                // the break below leaves the loop before it is used again.
                SessionLogEntry record = std::move(*it);
                st.sessions.erase(it);
                writer_gone = !close_session_file(st.writer ? &*st.writer : nullptr, st.session_log_on,
                                                  std::move(record), "finished", now);
            }
            break;
        }
    }
    if (!found) {
        HLOG_DEBUG(kRouteTarget,
                   "session log: its last task stopped after its file had closed; what it logged in between is in the "
                   "system log",
                   {"session", id});
    } else if (writer_gone) {
        // Logged only after the lock is released, as the warning itself passes through the router.
        HLOG_WARN(kRouteTarget, std::string(kWriterGone));
    }
}

// The log_route:: prefix is needed in these forwarders: inside a member function the bare name
// would find the member itself, not the free function.
void RouterHooks::session_log_accepted(std::string_view id, std::int64_t telegram_user_id) {
    log_route::session_log_accepted(*router_, id, telegram_user_id);
}
void RouterHooks::session_log_admitted(std::string_view id) { log_route::session_log_admitted(*router_, id); }
void RouterHooks::session_log_refused(std::int64_t telegram_user_id, std::string_view reason) {
    log_route::session_log_refused(*router_, telegram_user_id, reason);
}
void RouterHooks::session_log_late(std::optional<std::int64_t> telegram_user_id, std::string_view kind) {
    log_route::session_log_late(*router_, telegram_user_id, kind);
}
void RouterHooks::session_log_started(std::string_view id) { log_route::session_log_started(*router_, id); }
void RouterHooks::session_log_ended(std::string_view id, std::string_view reason) {
    log_route::session_log_ended(*router_, id, reason);
}
void RouterHooks::session_log_tail_done(std::string_view id) { log_route::session_log_tail_done(*router_, id); }

}  // namespace halvern::app::log_route
