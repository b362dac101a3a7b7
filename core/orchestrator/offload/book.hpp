#pragma once
// The bookkeeping of blocking steps and jobs: each runs on a thread of its
// own that may hang in a driver for good, so each carries a label, a state
// and a done signal, and is counted by name among the running and the
// abandoned threads of the process. The session start reads these counts
// before it opens another session's input.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/runtime/timers.hpp"
#include "base/runtime/watch.hpp"
#include "base/thread_stack.hpp"
#include "base/time.hpp"

namespace halvern::core::offload {

// The label of one step or job, shared by its caller, its thread and its
// watch; never changed after it is made.
struct JobInfo {
    std::string session;
    std::string_view what;  // the name: static text
    std::string_view why;   // a short reason, "-" when there is none
};

enum class JobState : std::uint8_t {
    Running = 0,
    Abandoned = 1,  // only the stuck watch sets it, from Running
    Finished = 2,   // only the thread sets it, by exchange; final
};

using SharedState = std::shared_ptr<std::atomic<JobState>>;

// A done signal: false until the thread finishes. A closed signal (its
// thread is gone) counts as finished too.
using DoneSignal = base::rt::Watch<bool>;
using DoneReceiver = base::rt::WatchReceiver<bool>;
[[nodiscard]] bool is_done(const DoneReceiver& done);

// Counts by name. A name's pair is appended at its first count and never
// removed; counts never fall below zero.
class Tally {
public:
    void count(std::string_view name, bool add);
    [[nodiscard]] std::size_t of(std::string_view name) const;
    // Whether the name ever had a pair.
    [[nodiscard]] bool knows(std::string_view name) const;

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string_view, std::size_t>> counts_;
};

// The process's tallies of step and job threads.
struct OffloadBook {
    Tally running_jobs;
    Tally abandoned_jobs;
    std::atomic<std::size_t> abandoned_count{0};

    // The watch counts an abandonment before it marks the state, and a
    // thread that finds the mark gives it back: these keep both in step.
    void count_abandoned(std::string_view what);
    // Gives one back; the count after it.
    std::size_t give_back_abandoned(std::string_view what);
};

void count_running_job(Tally& tally, std::string_view name, bool add);
[[nodiscard]] std::size_t tally_count(const Tally& tally, std::string_view name);

// The process-wide book (made on first use). Tests make their own.
[[nodiscard]] std::shared_ptr<OffloadBook> process_offload_book();

// How steps and jobs are started: the book they count in, how their threads
// are made, and the clock of their times (null: the runtime's of the calling
// thread, else the system's).
struct Offload {
    std::shared_ptr<OffloadBook> book = process_offload_book();
    base::ThreadStarter start = base::detached_thread_starter(base::kDefaultThreadStack);
    base::rt::Timers* timers = nullptr;

    [[nodiscard]] base::rt::Timers& clock() const;
};

// Thread names of steps and jobs: "hlv-" and the name.
[[nodiscard]] std::string offload_thread_name(std::string_view what);

using base::whole_ms;

inline constexpr std::string_view kTarget = "halvern_core::offload";

}  // namespace halvern::core::offload
