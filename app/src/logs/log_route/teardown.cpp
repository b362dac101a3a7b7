#include "app/src/logs/log_route/teardown.hpp"

#include <thread>

#include "app/src/logs/log_file/own_lines.hpp"
#include "app/src/logs/log_file/system_log.hpp"
#include "app/src/logs/log_route/session_files.hpp"
#include "base/set_once.hpp"

namespace halvern::app::log_route {

namespace lf = log_file;

namespace {

constexpr auto kLockPatience = std::chrono::milliseconds(200);
constexpr auto kStopPatience = std::chrono::seconds(1);

base::SetOnce<RouterShared>& installed() {
    static auto* slot = new base::SetOnce<RouterShared>();  // never destroyed: a teardown may run at exit
    return *slot;
}

}  // namespace

bool install_log_router(std::shared_ptr<RouterShared> router) { return installed().set(std::move(router)); }

std::shared_ptr<RouterShared> installed_log_router() { return installed().shared(); }

void teardown_router(RouterShared& router, std::string_view reason) {
    // 2. The lock within 200 ms: a teardown from a panic or a stuck thread
    // must not hang the exit.
    std::unique_lock lock(router.state_mutex, std::defer_lock);
    const auto give_up = std::chrono::steady_clock::now() + kLockPatience;
    while (!lock.try_lock()) {
        if (std::chrono::steady_clock::now() >= give_up) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    RouterState& st = router.state;
    if (st.closed || !st.writer) return;
    st.closed = true;
    WriterHandle writer = std::move(*st.writer);
    st.writer.reset();
    const base::Instant now = router.clock().now();
    // Lines lost since the last notice are told first.
    if (auto notice = lf::check_lost_lines(*st.system_counters, lf::kSystemLogName, router.clock())) {
        (void)queue_line(writer, 0, *notice, *st.system_counters);
    }
    // The requests not admitted since the last summary are told now.
    if (auto summary = st.not_admitted.take_line(now, true)) {
        (void)queue_line(writer, 0, lf::format_log_file_line(log::Level::Info, *summary, router.clock()),
                         *st.system_counters);
    }
    // Every session's file closes with the router.
    std::vector<SessionLogEntry> sessions = std::move(st.sessions);
    st.sessions.clear();
    for (auto& record : sessions) (void)close_session_file(&writer, st.session_log_on, std::move(record), reason, now);
    // The writer is stopped outside the lock.
    lock.unlock();
    auto [ack, acked] = base::rt::oneshot<bool>();
    if (writer.tx.try_send(lf::Stop{std::move(ack)})) {
        (void)acked.blocking_recv(base::rt::system_timers().after(kStopPatience));
    }
}

void teardown_log_files(std::string_view reason) {
    auto router = installed_log_router();
    if (!router) return;
    teardown_router(*router, reason);
}

}  // namespace halvern::app::log_route
