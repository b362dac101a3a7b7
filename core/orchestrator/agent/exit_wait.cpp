// The exit's bounded wait for the session teardowns still running on their
// threads: a capture or driver thread that hangs cannot hold the exit.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log/log.hpp"
#include "base/runtime/async.hpp"
#include "base/runtime/timers.hpp"
#include "core/orchestrator/agent/agent.hpp"
#include "core/orchestrator/agent/exit.hpp"
#include "core/orchestrator/agent/log_targets.hpp"
#include "core/orchestrator/offload/book.hpp"

namespace halvern::core::agent {

namespace {

// The jobs signal their end with a flag alone: it is looked at this often.
constexpr base::Duration kDonePoll = std::chrono::milliseconds(5);

bool done(const TeardownEntry& entry) { return entry.done->load(std::memory_order_acquire); }

// "capture-stop (s1)", or "release-all (device_blocked)" for a job of no session.
std::string describe(const JobInfo& info) {
    return fmt::format("{} ({})", info.what, info.session == "-" ? info.why : info.session);
}

}  // namespace

base::rt::Awaitable<std::size_t> wait_teardowns_before_exit(base::Duration budget, Agent& agent) {
    std::vector<TeardownEntry> jobs;
    if (agent.running_teardowns) {
        std::lock_guard lock(agent.running_teardowns->mutex);
        jobs = std::exchange(agent.running_teardowns->entries, {});
    }
    std::erase_if(jobs, done);
    if (jobs.empty()) {
        HLOG_DEBUG(kAgentTarget, "exit: no session teardown still running");
        co_return 0;
    }
    auto& timers = *agent.timers;
    const auto now = timers.now();
    const std::optional<base::Instant> deadline =
        budget > base::Instant::max() - now ? std::nullopt : std::optional(now + budget);
    bool all_done = true;
    for (const auto& job : jobs) {
        while (!done(job)) {
            const auto at = timers.now();
            if (deadline && at >= *deadline) break;
            auto step = deadline ? std::min(kDonePoll, *deadline - at) : kDonePoll;
            co_await base::rt::sleep_for(step, timers);
        }
        if (!done(job)) {
            all_done = false;
            break;
        }
    }
    HLOG_TRACE(kAgentTarget, "exit: teardown wait over", {"all_done", all_done});
    std::vector<std::string> left;
    for (const auto& job : jobs) {
        if (!done(job)) left.push_back(describe(job.info));
    }
    if (left.empty()) {
        HLOG_DEBUG(kAgentTarget, "exit: every session teardown finished before the goodbye",
                   {"count", static_cast<std::uint64_t>(jobs.size())});
        co_return 0;
    }
    HLOG_WARN(kAgentTarget,
              "exit: session teardowns still running (stuck on the driver or a capture thread); the exit goes ahead "
              "without them",
              {"count", static_cast<std::uint64_t>(jobs.size())}, {"left", static_cast<std::uint64_t>(left.size())},
              {"jobs", fmt::format("[{}]", fmt::join(left, ", "))}, {"limit_ms", base::to_ms(budget)},
              {"abandoned", static_cast<std::uint64_t>(offload::process_offload_book()->abandoned_count.load())});
    co_return left.size();
}

}  // namespace halvern::core::agent
