#include "app/src/logs/log_route/housekeeping.hpp"

#include <thread>

#include <fmt/format.h>

#include "app/src/logs/log_file/own_lines.hpp"
#include "app/src/logs/log_file/retention.hpp"
#include "app/src/logs/log_file/system_log.hpp"
#include "app/src/logs/log_route/session_files.hpp"
#include "base/log/log.hpp"

namespace halvern::app::log_route {

namespace lf = log_file;

std::vector<std::pair<SessionLogEntry, std::string_view>> take_due_session_records(std::vector<SessionLogEntry>& sessions,
                                                                                   base::Instant now,
                                                                                   base::Duration teardown,
                                                                                   base::Duration tail_max) {
    std::vector<std::pair<SessionLogEntry, std::string_view>> due;
    std::vector<SessionLogEntry> staying;
    staying.reserve(sessions.size());
    for (auto& e : sessions) {
        auto deadline = own_deadline(e, teardown, tail_max);
        if (e.ended && deadline && now >= *deadline) {
            std::string_view reason = close_reason_of(e);
            due.emplace_back(std::move(e), reason);
        } else {
            staying.push_back(std::move(e));
        }
    }
    sessions = std::move(staying);
    return due;
}

bool housekeeping_turn(RouterShared& router, base::Instant now) {
    bool writer_gone = false;
    std::lock_guard lock(router.state_mutex);
    RouterState& st = router.state;
    if (st.closed) return false;
    const WriterHandle* writer = st.writer ? &*st.writer : nullptr;
    for (auto& [record, reason] : take_due_session_records(st.sessions, now, router.settings.teardown,
                                                           router.settings.tail_max)) {
        if (!close_session_file(writer, st.session_log_on, std::move(record), reason, now)) writer_gone = true;
    }
    if (!writer) return writer_gone;
    if (auto notice = lf::check_lost_lines(*st.system_counters, lf::kSystemLogName, router.clock())) {
        (void)queue_line(*writer, 0, *notice, *st.system_counters);
    }
    if (auto summary = st.not_admitted.take_line(now)) {
        (void)queue_line(*writer, 0, lf::format_log_file_line(log::Level::Info, *summary, router.clock()),
                         *st.system_counters);
    }
    for (auto& e : st.sessions) {
        if (!e.file_open) continue;
        if (auto notice = lf::check_lost_lines(*e.counters, fmt::format("{}\\{}", lf::kSessionsFolder, e.file_name),
                                               router.clock())) {
            (void)queue_line(*writer, e.file_number, *notice, *e.counters);
        }
    }
    if (!st.last_sweep || (now >= *st.last_sweep && now - *st.last_sweep >= kSweepEvery)) {
        if (!writer->tx.try_send(lf::Sweep{})) writer_gone = true;
        st.last_sweep = now;
    }
    return writer_gone;
}

void run_log_housekeeping(std::weak_ptr<RouterShared> weak) {
    for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        auto router = weak.lock();
        if (!router) return;
        {
            std::lock_guard lock(router->state_mutex);
            if (router->state.closed) return;
        }
        if (housekeeping_turn(*router, router->clock().now())) HLOG_WARN(kRouteTarget, std::string(kWriterGone));
    }
}

}  // namespace halvern::app::log_route
