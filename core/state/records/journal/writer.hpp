#pragma once
// The journal's disk side: a bounded queue of work items and one background
// thread, `halvern-journal`, that writes them to `connections.jsonl` one at
// a time. Callers never wait for the disk; a disk that hangs holds up only
// the writer, and the drain and the close at exit give up after 2000 ms.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/thread.hpp"
#include "base/time.hpp"
#include "core/state/records/journal/entry.hpp"
#include "core/state/records/journal/journal.hpp"
#include "platform/files.hpp"

namespace halvern::core::journal {

struct JournalWork {
    enum class Kind { Append, Rewrite };
    Kind kind = Kind::Append;
    std::vector<Entry> entries;
    std::string why;  // a rewrite's cause

    [[nodiscard]] const char* what() const { return kind == Kind::Append ? "append" : "rewrite"; }
    static JournalWork append(std::vector<Entry> entries) { return {Kind::Append, std::move(entries), {}}; }
    static JournalWork rewrite(std::vector<Entry> entries, std::string why) {
        return {Kind::Rewrite, std::move(entries), std::move(why)};
    }
};

inline constexpr std::size_t kWriterQueueBound = 64;
inline constexpr base::Duration kSlowWrite = std::chrono::milliseconds(1000);
inline constexpr base::Duration kDrainBound = std::chrono::milliseconds(2000);

// The write the writer is inside.
struct JournalWriteInProgress {
    base::Instant started;
    const char* what = "append";
    std::size_t entries = 0;
    bool warned = false;
};

// What the writer's lock guards.
struct JournalWriterQueue {
    std::deque<JournalWork> queue;
    std::optional<JournalWriteInProgress> in_progress;
    bool running = false;
    bool closed = false;
    bool failed = false;
    // The file may end inside a line (its last line has no line feed, or an
    // append failed part-way): the next append starts with a line feed, so
    // that its first line does not join the broken one. A blank line costs
    // nothing at the next start.
    bool may_end_inside_a_line = false;

    [[nodiscard]] std::size_t queued_entries() const;
};

class JournalWriterState {
public:
    JournalWriterState(std::filesystem::path file, platform::FileSystem& files, const base::Clock& clock,
                       base::ThreadStarter start_thread);

    const std::filesystem::path file;
    const std::string file_text;  // for log fields
    platform::FileSystem& files;
    const base::Clock& clock;
    const base::ThreadStarter start_thread;

    // The writer's lock, held while the object lives (or until `unlock`),
    // and the queue it guards; the waits for the writer's signals let it go
    // while they wait. The journal's lock, when held, was taken first.
    class Locked {
    public:
        explicit Locked(JournalWriterState& state) : state_(state), lock_(state.mutex_) {}
        Locked(const Locked&) = delete;
        Locked& operator=(const Locked&) = delete;

        [[nodiscard]] JournalWriterQueue* operator->() const { return &state_.queue_; }
        [[nodiscard]] JournalWriterQueue& operator*() const { return state_.queue_; }

        // Raises the work signal; `notify_work` wakes the writer once the
        // lock is let go.
        void raise_work() { ++state_.work_signal_; }
        // Waits until the work signal is raised.
        void wait_for_work();
        // Waits for the done signal to move on or for `deadline` on the
        // state's clock, whichever comes first.
        void wait_done(base::Instant deadline);
        // Waits on the machine's time for `pred`, checked at each done
        // signal; false when `limit` passed first.
        template <class Pred>
        bool wait_done_for(std::chrono::milliseconds limit, Pred pred) {
            return state_.done_cv_.wait_for(lock_, limit, [&] { return pred(state_.queue_); });
        }
        void unlock() { lock_.unlock(); }

    private:
        JournalWriterState& state_;
        std::unique_lock<std::mutex> lock_;
    };
    [[nodiscard]] Locked lock() { return Locked(*this); }

    void notify_work() { work_cv_.notify_all(); }
    // Raises the done signal and wakes its waiters; takes the lock.
    void give_done_signal();

private:
    std::mutex mutex_;
    JournalWriterQueue queue_;
    // Signals: counters raised under the lock before waking, so that a wake
    // given between a check and a wait is not lost.
    std::condition_variable work_cv_;
    std::uint64_t work_signal_ = 0;
    std::condition_variable done_cv_;
    std::uint64_t done_signal_ = 0;
};

// Under the journal's lock: queues one item; never blocks on the disk. A
// journal without a file drops it.
void queue_journal_work(const Journal::Locked& held, JournalWork work);
void queue_journal_entry(const Journal::Locked& held, const Entry& entry);

// Starts a writer when none runs and work waits; `at` names the caller.
void ensure_journal_writer(const std::shared_ptr<JournalWriterState>& state, std::string_view at);
void start_journal_writer(const std::shared_ptr<JournalWriterState>& state);
// The writer thread's body.
void run_journal_writer(const std::shared_ptr<JournalWriterState>& state);

enum class DrainOutcome { NothingToDrain, Drained, NoWriter, TimedOut };

// At exit, after the sessions were closed: waits at most 2000 ms until all
// queued work is on the disk. The journal stays open.
DrainOutcome drain_journal(Journal& journal);

// The journal's release: the writer finishes what is queued and ends;
// waited for at most 2000 ms, and not at all on the async runtime.
void close_journal(Journal& journal);

}  // namespace halvern::core::journal
