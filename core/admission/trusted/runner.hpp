#pragma once
// The runner of the trusted-devices queue and what it hands on: each
// operation checked again at its turn, staged in the store, answered at once
// or written by one file job at a time; refusals retried, parked or dropped;
// the ended admission changes and the party answers that are due.

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "base/runtime/async_fwd.hpp"
#include "core/admission/trusted/state.hpp"

namespace halvern::base::rt {
class Timers;
}

namespace halvern::core::trusted {

inline constexpr std::uint32_t kMaxTries = 3;

// What a staging hands its file job, back with the job's outcome.
using ChangeContext = std::variant<vk::NoContext, vk::ResetContext, vk::AddContext, vk::RecoverContext>;

// Makes the operation the one in flight and starts the change's file job.
void dispatch_change(TrustedState& state, QueuedOp op, vk::StoreChange change, ChangeContext context);
// Starts a re-read of the list with the operation that waits on it (the
// owner's reopen), or with none.
void start_reopen_job(TrustedState& state, std::optional<QueuedOp> op);

// The ticket's change leaves `admissions`; the result is kept for the
// admission in `ended_admissions`.
void end_admission_change(TrustedState& state, AdmissionResult result);
// A party statement's answer is due (not the PC's own leave).
void queue_party_ack(TrustedState& state, const QueuedOp& op);
// The count a done answer carries: the keys a removal took (1 for one key's
// removal), 0 for the other kinds.
[[nodiscard]] std::uint32_t op_removed_count(const QueuedOp& op);
// The leaving records of those keys the list holds, in the order given.
[[nodiscard]] std::vector<LeavingKey> describe_change(const std::vector<vk::KeyId>& keys,
                                                      const vk::ViewerKeyStore& store);

// What a refused change becomes: answered and dropped, tried again at the
// front, an ended admission change, or a parked removal.
void handle_refusal(TrustedState& state, QueuedOp op, const vk::StoreRefusal& refusal);

// The job body behind its watch: `Slow` once the job outlives the limit,
// then exactly one final report.
using JobBody = std::function<JobResult::Outcome()>;
[[nodiscard]] base::rt::Awaitable<void> watch_file_job(JobBody body, base::rt::BlockingPool& pool,
                                                       base::rt::Timers& timers, base::Duration limit,
                                                       std::shared_ptr<JobSink> sink, std::uint64_t job);

}  // namespace halvern::core::trusted
