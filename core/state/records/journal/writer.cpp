#include "core/state/records/journal/writer.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/runtime/runtime.hpp"
#include "core/state/records/journal/journal.hpp"
#include "platform/durable.hpp"
#include "platform/own_log_file.hpp"

namespace halvern::core::journal {

namespace {

constexpr const char* kThreadName = "halvern-journal";
// Waits re-read the clock at least this often, so that a clock that moves
// by itself (a test's) is noticed.
constexpr auto kWaitSlice = std::chrono::milliseconds(20);

// One write's outcome: the error text when it failed.
using WriteResult = std::optional<std::string>;

// Appended lines are not flushed one by one: a power cut may lose the last
// of them, never what the file held before, and the next start reads what
// is whole.
// A file at the name that is not the journal's own (a link, a second name,
// a pipe) is never appended to: a fresh file is started in its place, as
// the logs do, so that the entries reach a file the next start reads.
WriteResult append_text(JournalWriterState& s, const std::string& text) {
    auto opened = platform::open_own_log_file(s.files, s.file);
    if (!opened) return opened.error().error.context(fmt::format("open {}", s.file_text)).display();
    if (opened->replaced) {
        HLOG_WARN(kJournalTarget,
                  fmt::format("connection journal: {}", platform::fresh_log_file_note(s.file, *opened->replaced)),
                  {"file", s.file_text});
    }
    auto& file = opened->file;
    if (auto w = file->write(text); !w) return w.error().error.context(fmt::format("write {}", s.file_text)).display();
    if (auto c = file->close(); !c) return c.error().error.context(fmt::format("write {}", s.file_text)).display();
    return std::nullopt;
}

// A folder at the name (another user's, it may be) takes no rename over it:
// it is moved aside whole, never entered, as the append's fresh start does,
// and said so; any other kind of thing there the rename replaces as a name.
void move_a_folder_in_the_way(JournalWriterState& s) {
    auto st = s.files.status(s.file);
    if (!st || !st->exists || !st->is_directory || st->is_symlink) return;
    if (auto aside = s.files.set_aside(s.file); aside && *aside) {
        HLOG_WARN(kJournalTarget,
                  fmt::format("connection journal: {}",
                              platform::fresh_log_file_note(s.file, "a folder, never written through")),
                  {"file", s.file_text}, {"aside", (*aside)->string()});
    }
}

WriteResult rewrite_text(JournalWriterState& s, const std::string& text) {
    clear_crashed_journal_writes(s.files, s.file);
    move_a_folder_in_the_way(s);
    const std::filesystem::path tmp = platform::fixed_temporary(s.file, platform::kTmpSuffix[0]);
    auto attempt = [&]() -> WriteResult {
        // Unlike an append, a rewrite replaces every line: it reaches the
        // disk before its rename does. Its temporary is made new: a link
        // found at the name is never written through.
        if (auto w = platform::write_flushed(s.files, tmp, text, platform::CreateMode::Fresh); !w) {
            return w.error().error.context(fmt::format("write {}", tmp.string())).display();
        }
        if (auto r = platform::rename_durably(s.files, tmp, s.file); !r) {
            return r.error().error.context(fmt::format("rename {} to {}", tmp.string(), s.file_text)).display();
        }
        return std::nullopt;
    };
    WriteResult result = attempt();
    if (result) {
        if (auto removed = s.files.remove(tmp); !removed) {
            HLOG_TRACE(kJournalTarget, fmt::format("connection journal: no temporary file to remove: {}", removed.error().display()),
                       {"file", s.file_text});
        }
    }
    return result;
}

// Ends the thread's bookkeeping when a panic unwinds through the writer, so
// that the next entry or a drain starts a new one.
class PanicGuard {
public:
    explicit PanicGuard(JournalWriterState& state) : state_(state), exceptions_(std::uncaught_exceptions()) {}
    PanicGuard(const PanicGuard&) = delete;
    PanicGuard& operator=(const PanicGuard&) = delete;
    ~PanicGuard() {
        if (std::uncaught_exceptions() <= exceptions_) return;
        auto held = state_.lock();
        std::size_t queued = held->queue.size();
        auto in_progress = held->in_progress;
        bool closed = held->closed;
        held->in_progress.reset();
        held->running = false;
        if (in_progress) held->failed = true;
        const char* tail = closed ? "the journal is closed, so no new writer starts: what is queued is not written "
                                    "(the file holds what it held)"
                                  : "the next entry or a drain starts a new writer, which also writes what is queued";
        std::string message = fmt::format(
            "connection journal: the writer panicked inside a file write; that write counts as failed (the entries "
            "stay in memory); {}",
            tail);
        if (in_progress) {
            HLOG_ERROR(kJournalTarget, std::move(message), {"file", state_.file_text}, {"thread", kThreadName},
                       {"in_progress", in_progress->what}, {"in_progress_entries", in_progress->entries},
                       {"queued", queued}, {"closed", closed});
        } else {
            HLOG_ERROR(kJournalTarget, std::move(message), {"file", state_.file_text}, {"thread", kThreadName},
                       {"in_progress", "-"}, {"queued", queued}, {"closed", closed});
        }
        held.unlock();
        state_.give_done_signal();
    }

private:
    JournalWriterState& state_;
    int exceptions_;
};

}  // namespace

void clear_crashed_journal_writes(platform::FileSystem& files, const std::filesystem::path& file) {
    platform::clear_on_first_read(files, file, platform::RecordOwner{kJournalTarget, "connection journal", nullptr,
                                                                    platform::kTmpSuffix});
}

JournalWriterState::JournalWriterState(std::filesystem::path file_path, platform::FileSystem& file_system,
                                       const base::Clock& c, base::ThreadStarter starter)
    : file(std::move(file_path)),
      file_text(file.string()),
      files(file_system),
      clock(c),
      start_thread(starter ? std::move(starter) : base::detached_thread_starter()) {}

void JournalWriterState::give_done_signal() {
    {
        std::lock_guard lock(mutex_);
        ++done_signal_;
    }
    done_cv_.notify_all();
}

void JournalWriterState::Locked::wait_for_work() {
    std::uint64_t seen = state_.work_signal_;
    state_.work_cv_.wait(lock_, [&] { return state_.work_signal_ != seen; });
}

void JournalWriterState::Locked::wait_done(base::Instant deadline) {
    std::uint64_t seen = state_.done_signal_;
    while (state_.done_signal_ == seen) {
        base::Instant now = state_.clock.now();
        if (now >= deadline) return;
        // The rest of the bound, rounded up to whole milliseconds.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        state_.done_cv_.wait_for(lock_, std::min<std::chrono::milliseconds>(left, kWaitSlice));
    }
}

std::size_t JournalWriterQueue::queued_entries() const {
    std::size_t n = 0;
    for (const auto& w : queue) n += w.entries.size();
    return n;
}

void queue_journal_entry(const Journal::Locked& held, const Entry& entry) {
    queue_journal_work(held, JournalWork::append({entry}));
}

void queue_journal_work(const Journal::Locked& held, JournalWork work) {
    std::shared_ptr<JournalWriterState> state = held.state().writer;
    if (!state) return;

    const bool is_append = work.kind == JournalWork::Kind::Append;
    const std::size_t item_entries = work.entries.size();
    const char* item_what = work.what();
    bool full = false;
    std::size_t replaced = 0;
    std::size_t rewrite_entries = 0;
    std::optional<JournalWriteInProgress> slow;
    std::uint64_t slow_ms = 0;
    std::size_t queued_now = 0;
    const char* in_progress_what = "-";
    bool starts_thread = false;
    {
        auto q = state->lock();
        std::size_t waiting = q->queue.size();
        if (is_append) {
            if (waiting < kWriterQueueBound) {
                q->queue.push_back(std::move(work));
            } else {
                // The snapshot holds everything but the new entry (it joins
                // memory after this call), so the file ends with its line
                // once both items are written.
                full = true;
                replaced = waiting;
                auto snapshot = snapshot_journal(held);
                rewrite_entries = snapshot.size();
                q->queue.clear();
                q->queue.push_back(JournalWork::rewrite(
                    std::move(snapshot), fmt::format("the writer's queue was full ({} waiting)", waiting)));
                q->queue.push_back(std::move(work));
            }
        } else {
            replaced = waiting;
            rewrite_entries = item_entries;
            q->queue.clear();
            q->queue.push_back(std::move(work));
        }
        if (q->in_progress) {
            auto& p = *q->in_progress;
            in_progress_what = p.what;
            base::Instant now = state->clock.now();
            if (!p.warned && now - p.started >= kSlowWrite) {
                p.warned = true;
                slow = p;
                slow_ms = base::whole_ms(now - p.started);
            }
        }
        starts_thread = !q->running;
        q->running = true;
        queued_now = q->queue.size();
        q.raise_work();
    }
    state->notify_work();

    if (slow) {
        HLOG_WARN(kJournalTarget,
                  fmt::format("connection journal: the writer is still inside a file write ({}) after {} ms: the disk "
                              "does not answer (only the writer waits; the journal goes on in memory); this work "
                              "waits its turn",
                              slow->what, slow_ms),
                  {"file", state->file_text}, {"in_progress", slow->what}, {"in_progress_entries", slow->entries},
                  {"in_progress_ms", slow_ms}, {"slow_ms", base::to_ms(kSlowWrite)}, {"queued", queued_now});
    }
    if (full) {
        HLOG_DEBUG(kJournalTarget,
                   "connection journal: the writer's queue is full; the waiting work is replaced by one rewrite of "
                   "the journal as memory has it (it holds all of it, in order)",
                   {"file", state->file_text}, {"replaced", replaced}, {"bound", kWriterQueueBound},
                   {"lines", rewrite_entries + item_entries});
    } else if (!is_append && replaced > 0) {
        HLOG_DEBUG(kJournalTarget,
                   "connection journal: a rewrite takes the place of the work still waiting (it holds all of it)",
                   {"file", state->file_text}, {"replaced", replaced}, {"lines", rewrite_entries});
    }
    HLOG_TRACE(kJournalTarget, "connection journal: queued for the writer", {"file", state->file_text},
               {"what", item_what}, {"entries", item_entries}, {"queued", queued_now},
               {"in_progress", in_progress_what}, {"starts_thread", starts_thread});

    if (starts_thread) start_journal_writer(state);

    std::uint64_t& lines = held.state().lines;
    if (full) {
        lines = rewrite_entries + item_entries;
    } else if (!is_append) {
        lines = rewrite_entries;
    } else {
        lines += item_entries;
    }
}

void start_journal_writer(const std::shared_ptr<JournalWriterState>& state) {
    auto started = state->start_thread(kThreadName, [state] { run_journal_writer(state); });
    if (started) {
        HLOG_DEBUG(kJournalTarget, "connection journal: the writer thread started", {"file", state->file_text},
                   {"thread", kThreadName});
        return;
    }
    {
        auto q = state->lock();
        q->running = false;
    }
    state->give_done_signal();
    HLOG_WARN(kJournalTarget,
              fmt::format("connection journal: no thread to write the file ({}); the work waits, and the next entry "
                          "tries to start it again; the journal goes on in memory",
                          started.error().display()),
              {"file", state->file_text});
}

void ensure_journal_writer(const std::shared_ptr<JournalWriterState>& state, std::string_view at) {
    std::size_t queued = 0;
    {
        auto q = state->lock();
        if (q->running || q->queue.empty()) return;
        q->running = true;
        queued = q->queue.size();
    }
    HLOG_INFO(kJournalTarget,
              "connection journal: work queued and no writer thread runs for it: a new writer is started",
              {"file", state->file_text}, {"at", at}, {"queued", queued});
    start_journal_writer(state);
}

void run_journal_writer(const std::shared_ptr<JournalWriterState>& state_ptr) {
    JournalWriterState& s = *state_ptr;
    PanicGuard guard(s);
    for (;;) {
        JournalWork item;
        bool line_break_first = false;
        {
            auto q = s.lock();
            while (q->queue.empty()) {
                if (q->closed) {
                    q->running = false;
                    HLOG_DEBUG(kJournalTarget, "connection journal: the writer ends: nothing left to write and the journal is gone",
                               {"file", s.file_text});
                    q.unlock();
                    s.give_done_signal();
                    return;
                }
                q.wait_for_work();
            }
            item = std::move(q->queue.front());
            q->queue.pop_front();
            q->in_progress = JournalWriteInProgress{s.clock.now(), item.what(), item.entries.size(), false};
            if (item.kind == JournalWork::Kind::Append) line_break_first = q->may_end_inside_a_line;
        }

        std::string text;
        if (line_break_first) text += '\n';
        std::size_t lines = 0;
        for (const auto& e : item.entries) {
            if (auto written = append_entry_line(text, e); !written) {
                HLOG_WARN(kJournalTarget,
                          fmt::format("connection journal: an entry not serialized: {}", written.error()),
                          {"file", s.file_text}, {"id", e.id});
                continue;
            }
            ++lines;
        }

        base::Instant started = s.clock.now();
        WriteResult result;
        if (item.kind == JournalWork::Kind::Append) {
            if (lines > 0) result = append_text(s, text);
        } else {
            result = rewrite_text(s, text);
        }
        std::uint64_t took_ms = base::whole_ms(s.clock.now() - started);

        bool failed_before = false;
        {
            auto q = s.lock();
            failed_before = q->failed;
            q->failed = result.has_value();
            // A failed append may have left part of a line; a failed rewrite
            // leaves the file as it was.
            if (item.kind == JournalWork::Kind::Append && lines > 0) q->may_end_inside_a_line = result.has_value();
            if (item.kind == JournalWork::Kind::Rewrite && !result) q->may_end_inside_a_line = false;
        }
        const bool slow_write = took_ms >= base::whole_ms(kSlowWrite);
        if (result && !failed_before) {
            HLOG_WARN(kJournalTarget,
                      fmt::format("connection journal: not written ({}); the entries stay in memory (the window shows "
                                  "them) and reach the file only with a later rewrite while this process runs (a "
                                  "compaction); if it exits first, they are lost",
                                  *result),
                      {"file", s.file_text}, {"what", item.what()}, {"entries", item.entries.size()},
                      {"took_ms", took_ms});
        } else if (result) {
            HLOG_DEBUG(kJournalTarget,
                       fmt::format("connection journal: still not written ({}); kept in memory", *result),
                       {"file", s.file_text}, {"what", item.what()}, {"entries", item.entries.size()},
                       {"took_ms", took_ms});
        } else {
            if (failed_before) HLOG_INFO(kJournalTarget, "connection journal: the file is written again", {"file", s.file_text});
            if (slow_write) {
                HLOG_WARN(kJournalTarget, "connection journal: written; the disk took long (only the writer waited)",
                          {"file", s.file_text}, {"what", item.what()}, {"lines", lines}, {"took_ms", took_ms});
            } else if (item.kind == JournalWork::Kind::Append) {
                HLOG_TRACE(kJournalTarget, "connection journal: lines appended", {"file", s.file_text},
                           {"lines", lines}, {"took_ms", took_ms});
            } else {
                HLOG_DEBUG(kJournalTarget, "connection journal: the file rewritten", {"file", s.file_text},
                           {"why", item.why}, {"lines", lines}, {"took_ms", took_ms});
            }
        }

        {
            auto q = s.lock();
            q->in_progress.reset();
        }
        s.give_done_signal();
    }
}

DrainOutcome drain_journal(Journal& journal) {
    std::shared_ptr<JournalWriterState> state = journal.lock().state().writer;
    if (!state) {
        HLOG_TRACE(kJournalTarget, "connection journal: in memory only; nothing to drain");
        return DrainOutcome::NothingToDrain;
    }
    base::Instant start = state->clock.now();
    base::Instant deadline = start + kDrainBound;
    ensure_journal_writer(state, "a drain");

    auto q = state->lock();
    DrainOutcome outcome;
    for (;;) {
        if (!q->running) {
            outcome = q->queue.empty() ? DrainOutcome::Drained : DrainOutcome::NoWriter;
            break;
        }
        if (q->queue.empty() && !q->in_progress) {
            outcome = DrainOutcome::Drained;
            break;
        }
        if (state->clock.now() >= deadline) {
            outcome = DrainOutcome::TimedOut;
            break;
        }
        q.wait_done(deadline);
    }
    std::size_t queued = q->queue.size();
    std::size_t queued_entries = q->queued_entries();
    auto in_progress = q->in_progress;
    base::Instant now = state->clock.now();
    q.unlock();

    switch (outcome) {
        case DrainOutcome::Drained:
            HLOG_DEBUG(kJournalTarget, "connection journal: drained: everything queued is on the disk (or said failed)",
                       {"file", state->file_text}, {"took_ms", base::whole_ms(now - start)});
            break;
        case DrainOutcome::NoWriter:
            HLOG_WARN(kJournalTarget,
                      "connection journal: work queued and no writer thread runs for it; the file holds what it held "
                      "(the journal had it in memory)",
                      {"file", state->file_text}, {"queued", queued});
            break;
        case DrainOutcome::TimedOut: {
            constexpr const char* message =
                "connection journal: the writer did not finish within the drain's bound: the disk is slow; what is "
                "left may not reach the file (the journal had it in memory)";
            if (in_progress) {
                HLOG_WARN(kJournalTarget, message, {"file", state->file_text}, {"limit_ms", base::to_ms(kDrainBound)},
                          {"queued", queued}, {"queued_entries", queued_entries}, {"in_progress", in_progress->what},
                          {"in_progress_entries", in_progress->entries},
                          {"in_progress_ms", base::whole_ms(now - in_progress->started)});
            } else {
                HLOG_WARN(kJournalTarget, message, {"file", state->file_text}, {"limit_ms", base::to_ms(kDrainBound)},
                          {"queued", queued}, {"queued_entries", queued_entries}, {"in_progress", "-"});
            }
            break;
        }
        case DrainOutcome::NothingToDrain: break;
    }
    return outcome;
}

void close_journal(Journal& journal) {
    std::shared_ptr<JournalWriterState> state = std::exchange(journal.lock().state().writer, nullptr);
    if (!state) return;
    ensure_journal_writer(state, "the journal's drop");

    std::size_t queued = 0;
    const char* in_progress = nullptr;
    bool running = false;
    {
        auto q = state->lock();
        q->closed = true;
        queued = q->queue.size();
        if (q->in_progress) in_progress = q->in_progress->what;
        running = q->running;
        q.raise_work();
    }
    state->notify_work();

    if (queued > 0 && !running) {
        HLOG_WARN(kJournalTarget,
                  "connection journal: closed with work no thread could write; the file holds what it held",
                  {"file", state->file_text}, {"queued", queued});
    } else if ((queued > 0 || in_progress) && running) {
        HLOG_DEBUG(kJournalTarget, "connection journal: closed with work still to write; the writer finishes it",
                   {"file", state->file_text}, {"queued", queued}, {"in_progress", in_progress ? in_progress : "-"});
    }

    if (base::rt::on_runtime_worker()) {
        HLOG_DEBUG(kJournalTarget,
                   "connection journal: dropped on the async runtime: not waiting for the writer, which finishes what "
                   "is queued alone",
                   {"file", state->file_text});
        return;
    }

    base::Instant deadline = state->clock.now() + kDrainBound;
    auto q = state->lock();
    while (q->running && state->clock.now() < deadline) q.wait_done(deadline);
    bool still_running = q->running;
    queued = q->queue.size();
    std::size_t queued_entries = q->queued_entries();
    auto progress = q->in_progress;
    bool closed = q->closed;
    base::Instant now = state->clock.now();
    q.unlock();

    if (still_running) {
        constexpr const char* message =
            "connection journal: dropped while the writer is still at the disk past the bound; it goes on alone, and "
            "what is left may not reach the file if the process exits";
        if (progress) {
            HLOG_WARN(kJournalTarget, message, {"file", state->file_text}, {"limit_ms", base::to_ms(kDrainBound)},
                      {"queued", queued}, {"in_progress", progress->what},
                      {"in_progress_ms", base::whole_ms(now - progress->started)});
        } else {
            HLOG_WARN(kJournalTarget, message, {"file", state->file_text}, {"limit_ms", base::to_ms(kDrainBound)},
                      {"queued", queued}, {"in_progress", "-"});
        }
    } else if (queued > 0) {
        HLOG_WARN(kJournalTarget,
                  "connection journal: the writer ended with work still queued: it is not written (the file holds "
                  "what it held; the journal had it in memory)",
                  {"file", state->file_text}, {"queued", queued}, {"queued_entries", queued_entries},
                  {"closed", closed});
    } else {
        HLOG_TRACE(kJournalTarget, "connection journal: dropped; the writer finished", {"file", state->file_text});
    }
}

}  // namespace halvern::core::journal
