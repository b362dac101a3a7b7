#pragma once
// A file job's report on the orchestrator's task: the job in flight ends or
// goes on, a re-read list is taken, the written change lands (installed,
// in already, or refused), the waiting operation and the admission's change
// hear their answer, a damaged list sweeps the waiting changes away, keys
// left denied get their removal queued, and the next operation starts.

#include <cstdint>

#include "core/admission/trusted/state.hpp"

namespace halvern::core::journal {
class Journal;
}

namespace halvern::core::trusted {

// `live`: the sessions counting against the window, counted just before.
void on_file_job_done(TrustedState& state, JobResult result, std::uint64_t live, journal::Journal* journal);

// Lands the written or abandoned change of the operation in flight (taken
// out of `in_flight` by the caller).
void land_trusted_write(TrustedState& state, InFlight in_flight, JobOutcome outcome, journal::Journal* journal);

}  // namespace halvern::core::trusted
