// The trusted devices' file jobs: a staged change's write or a re-read of
// the list, on the blocking pool under a watch that gives it 2,000 ms. A job
// that outlives the limit lets its caller hear `slow` at once; its real
// result still lands when the disk answers.

#include <mutex>

#include "base/log/log.hpp"
#include "base/runtime/async.hpp"
#include "base/runtime/blocking_pool.hpp"
#include "base/runtime/in_place.hpp"
#include "base/runtime/task.hpp"
#include "base/runtime/timers.hpp"
#include "core/admission/trusted/runner.hpp"

namespace halvern::core::trusted {

namespace {

// Never throws: a job that fails is a `Lost` report.
JobResult::Outcome guarded(JobBody& body) {
    try {
        return body();
    } catch (const std::exception& e) {
        return JobResult::Lost{e.what()};
    } catch (...) {
        return JobResult::Lost{"unknown exception"};
    }
}

// Who hands on the final report: the watch while it waits, the job itself
// once the watch gave up waiting and sent `Slow` (under the same lock, so
// `Slow` always goes first).
struct Handover {
    std::mutex mutex;
    bool slow_sent = false;
};

void deliver(const std::shared_ptr<JobSink>& sink, JobResult result) {
    if (sink && *sink) (*sink)(std::move(result));
}

// Starts `body` watched on the runtime beside the caller, or runs it here
// when none is reachable.
void start_job(TrustedState& s, std::uint64_t job, JobBody body) {
    auto here = base::rt::runtime_here();
    if (here && s.jobs.pool != nullptr && here->timers != nullptr) {
        base::rt::spawn(here->executor, "halvern-trusted-job",
                        watch_file_job(std::move(body), *s.jobs.pool, *here->timers, s.jobs.limit, s.jobs.sink, job));
        return;
    }
    HLOG_WARN(kTrustedTarget, "trusted devices: no async runtime; the job runs in place", {"job", job});
    deliver(s.jobs.sink, JobResult{job, guarded(body)});
}

template <class Context>
JobBody change_body(vk::StoreChange change, Context context) {
    return [change = std::move(change), context = std::move(context)]() mutable -> JobResult::Outcome {
        return JobResult::Written{JobOutcome{vk::run_change_job(std::move(change), std::move(context))}};
    };
}

}  // namespace

std::string_view JobResult::kind_name() const {
    static constexpr std::string_view kNames[] = {"trusted_slow", "trusted_written", "trusted_reopened", "trusted_lost"};
    return kNames[outcome.index()];
}

base::rt::Awaitable<void> watch_file_job(JobBody body, base::rt::BlockingPool& pool, base::rt::Timers& timers,
                                         base::Duration limit, std::shared_ptr<JobSink> sink, std::uint64_t job) {
    const base::Instant start = timers.now();
    auto handover = std::make_shared<Handover>();
    auto [tx, rx] = base::rt::oneshot<JobResult::Outcome>();
    base::rt::Timers* clock = &timers;
    const bool queued = pool.submit([body = std::move(body), tx = std::move(tx), handover, sink, job, start,
                                     clock]() mutable {
        JobResult::Outcome outcome = guarded(body);
        std::lock_guard lock(handover->mutex);
        if (!handover->slow_sent) {
            (void)tx.send(std::move(outcome));
            return;
        }
        HLOG_INFO(kTrustedTarget, "trusted devices: the slow file job ended", {"job", job},
                  {"took_ms", static_cast<std::int64_t>(base::whole_ms(clock->now() - start))});
        deliver(sink, JobResult{job, std::move(outcome)});
    });
    if (!queued) {
        deliver(sink, JobResult{job, JobResult::Lost{"the blocking pool took no job"}});
        co_return;
    }
    base::rt::Deadline deadline = timers.after(limit);
    auto got = co_await rx.recv(deadline);
    if (got) {
        deliver(sink, JobResult{job, std::move(*got)});
        co_return;
    }
    std::lock_guard lock(handover->mutex);
    // The job may have ended at the limit: a finished job wins.
    if (auto just_in = rx.try_recv()) {
        deliver(sink, JobResult{job, std::move(*just_in)});
        co_return;
    }
    if (got.error() != base::rt::RecvError::timed_out) {
        deliver(sink, JobResult{job, JobResult::Lost{"the job's thread ended without a result"}});
        co_return;
    }
    HLOG_WARN(kTrustedTarget,
              "trusted devices: the file job outlived its limit; its caller hears slow, and it lands when the disk "
              "answers",
              {"job", job}, {"limit_ms", base::to_ms(limit)});
    deliver(sink, JobResult{job, JobResult::Slow{}});
    handover->slow_sent = true;
}

void dispatch_change(TrustedState& s, QueuedOp q, vk::StoreChange change, ChangeContext context) {
    const std::string name = op_name(q.op);
    std::vector<vk::KeyId> keys;
    if (s.store != nullptr && s.store->loaded() != nullptr) {
        if (const auto* r = std::get_if<op::RemoveKey>(&q.op)) keys.push_back(r->key);
        const std::size_t own = keys.size();
        if (!std::holds_alternative<op::Restore>(q.op) && !std::holds_alternative<op::Reset>(q.op)) {
            std::vector<vk::KeyId> carried;
            for (const vk::KeyId& k : vk::collect_memory_notes(*s.store)) {
                if (std::find(keys.begin(), keys.end(), k) == keys.end()) carried.push_back(k);
            }
            if (!carried.empty()) {
                HLOG_DEBUG(kTrustedTarget, "trusted devices: the write carries pending removals; journaled with it",
                           {"op", name}, {"own", own}, {"carried", vk::kids_text(carried)});
            }
            keys.insert(keys.end(), carried.begin(), carried.end());
        }
    }
    std::vector<LeavingKey> leaving = s.store != nullptr ? describe_change(keys, *s.store) : std::vector<LeavingKey>{};
    const std::uint64_t job = s.next_job++;
    HLOG_DEBUG(kTrustedTarget, "trusted devices: staged; writing on the blocking pool", {"op", name}, {"job", job},
               {"attempt", q.attempt + 1}, {"leaving", leaving.size()});
    s.in_flight = InFlight{InFlight::Kind::Change, std::move(q), std::move(leaving), agent_now_ms(s), job};
    JobBody body = std::visit([&](auto& c) { return change_body(std::move(change), std::move(c)); }, context);
    start_job(s, job, std::move(body));
}

void start_reopen_job(TrustedState& s, std::optional<QueuedOp> q) {
    if (s.store == nullptr) {
        if (q) answer_op(*q, std::unexpected(TrustedRefusal::Refused));
        return;
    }
    const std::filesystem::path path = s.store->path;
    const std::filesystem::path backup = s.store->backup_path;
    const std::uint64_t store_id = s.store->store_id;
    const std::uint64_t revision = s.store->revision;
    const std::uint64_t job = s.next_job++;
    HLOG_DEBUG(kTrustedTarget, "trusted devices: reopening the list on the blocking pool", {"job", job},
               {"asked", q.has_value()});
    s.in_flight = InFlight{InFlight::Kind::Reopen, std::move(q), {}, agent_now_ms(s), job};
    JobBody body = [path, backup, store_id, revision]() -> JobResult::Outcome {
        vk::KeyListOptions options{path, backup};
        vk::OpenedKeyList opened = vk::open_viewer_key_list(options);
        ReopenReading reading{std::move(opened.probe), opened.list_path, opened.backup_path, store_id, revision,
                              vk::check_backup(backup)};
        return JobResult::Reopened{std::move(reading)};
    };
    start_job(s, job, std::move(body));
}

}  // namespace halvern::core::trusted
