// The one writer of `run_state.json`, the claim and the alive mark.
#include <unistd.h>

#include <thread>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/runtime/runtime.hpp"
#include "core/state/records/run_state/run_state.hpp"
#include "platform/durable.hpp"

namespace halvern::core::run_state {

namespace {

// The comparison in mark_alive is strict, so an exit goes stale at an age of 120,000 ms, two alive
// periods of 60 s.
constexpr std::uint64_t kExitStaleMs = 119'999;
constexpr auto kAliveEvery = std::chrono::seconds(60);
constexpr auto kSlowFlush = std::chrono::milliseconds(500);

std::string file_error(const platform::FileError& e, std::string_view action, const std::filesystem::path& p) {
    return e.error.context(fmt::format("{} {}", action, p.string())).display();
}

}  // namespace

// The main thread's id is the process's.
bool on_main_thread() { return ::gettid() == ::getpid(); }

// A name given to the thread wins, even on the main thread; "main" and "unnamed" are only for
// threads without one.
std::string thread_label() {
    const std::string& name = base::current_thread_name();
    if (!name.empty()) return name;
    return on_main_thread() ? "main" : "unnamed";
}

RunStateSlot& current_run_state() {
    // Never destroyed: its threads may still use it while the process exits.
    static auto* slot = new RunStateSlot;
    return *slot;
}

// Members are initialised in the order the class declares them: pid and version are copied out of
// fresh before record, declared last of these, moves it away. files and clock are kept as
// references, so objects passed in the options must outlive this state, which the run-state thread
// holds for as long as it runs.
RunState::RunState(std::filesystem::path p, std::string id, std::uint64_t started, PreviousRun judged, Record fresh,
                   const RunStateOptions& options)
    : path(std::move(p)),
      boot_id(std::move(id)),
      started_at(started),
      pid(fresh.pid),
      version(fresh.version),
      previous(std::move(judged)),
      files(options.files ? *options.files : platform::real_files()),
      clock(options.clock ? *options.clock : base::system_clock()),
      start_thread(options.start_thread ? options.start_thread : base::detached_thread_starter()),
      sleep(options.sleep ? options.sleep : [](base::Duration d) { std::this_thread::sleep_for(d); }),
      record(std::move(fresh)) {}

// Writes the record it is given, not state.record, in a fixed order: temporary file, flush if
// wanted here, close, a second look for a panic's write, rename. Failures are logged and not
// returned, so callers go on either way.
void write_run_state(RunState& state, const Record& record, std::string_view what, bool flush, bool lockless) {
    if (!state.claimed.load()) {
        HLOG_DEBUG(kRunStateTarget, "run state: not claimed by this process; nothing written", {"what", what});
        return;
    }
    if (lockless) {
        // Raised before the panic's file is begun, so that an ordinary write already under way can
        // notice it before its rename. Nothing here lowers it again: later ordinary writes are
        // dropped.
        state.panic_written_without_lock.store(true);
    } else if (state.panic_written_without_lock.load()) {
        HLOG_DEBUG(kRunStateTarget,
                   "run state: the panic's record is on disk, written without the lock; this write would hide it, and "
                   "is dropped",
                   {"what", what});
        return;
    }

    const bool on_worker = base::rt::on_runtime_worker();
    // A flush can block for long, so an async worker passes it to the run-state thread. That
    // thread rewrites state.record, not this call's argument, so a caller must have stored its
    // change there first. The lockless path never defers: the thread's rewrite needs the lock and
    // would be dropped because of the panic flag. Until the wake is set, a worker flushes here
    // itself.
    const bool defer = flush && !lockless && on_worker && state.wake.get() != nullptr;
    if (flush && on_worker && !defer) {
        HLOG_DEBUG(kRunStateTarget,
                   "run state: written on an async worker with no run state thread to hand the flush to; flushed here",
                   {"what", what});
    }

    // Fixed names (the panic's own, so that it never meets a write it cut
    // short), each made new: a link found there is removed, never written
    // through, and what is renamed over the record is always this file.
    const std::filesystem::path tmp = platform::fixed_temporary(state.path, kRunStateTemporaries[lockless ? 1 : 0]);
    // exchange makes only the first failure in a row a warning; repeats go to debug until a write
    // succeeds and lowers the flag.
    auto fail_write = [&](const std::string& error) {
        if (state.write_failed.exchange(true)) {
            HLOG_DEBUG(kRunStateTarget, fmt::format("run state: still not written: {}", error), {"what", what});
        } else {
            HLOG_WARN(kRunStateTarget,
                      fmt::format("run state: not written ({}); the next start may misjudge how this process ended",
                                  error),
                      {"file", state.path.string()}, {"what", what});
        }
    };

    const std::string text = record_json(record);
    auto file = state.files.create(tmp, platform::CreateMode::Fresh);
    if (!file) return fail_write(file_error(file.error(), "write", tmp));
    if (auto w = (*file)->write(text); !w) return fail_write(file_error(w.error(), "write", tmp));

    const bool flush_here = flush && !defer;
    if (flush_here) {
        base::Instant start = state.clock.now();
        auto flushed = (*file)->flush();
        base::Duration took = state.clock.now() - start;
        std::int64_t took_ms = base::to_ms(took);
        (void)(*file)->close();
        // A failed flush does not end the write: the code goes on to the rename, since a record
        // that may not survive a power cut still tells more than the older one. flush_failed is
        // kept apart from write_failed for this reason.
        if (!flushed) {
            std::string error = file_error(flushed.error(), "flush", tmp);
            if (state.flush_failed.exchange(true)) {
                HLOG_DEBUG(kRunStateTarget, fmt::format("run state: still not flushed: {}", error), {"what", what},
                           {"took_ms", took_ms});
            } else {
                HLOG_WARN(kRunStateTarget,
                          fmt::format("run state: the record was not flushed to the disk ({}); put in place all the "
                                      "same \u2014 a power cut in the next seconds may leave it empty, and the next "
                                      "start then says crash",
                                      error),
                          {"file", state.path.string()}, {"what", what}, {"took_ms", took_ms});
            }
        } else {
            if (state.flush_failed.exchange(false)) {
                HLOG_INFO(kRunStateTarget, "run state: flushed to the disk again", {"what", what},
                          {"took_ms", took_ms});
            }
            // 500 ms already counts as slow; 499 ms is only traced.
            if (took >= kSlowFlush) {
                HLOG_WARN(kRunStateTarget, "run state: the disk took long to flush the record; this thread waited",
                          {"what", what}, {"took_ms", took_ms}, {"thread", thread_label()});
            } else {
                HLOG_TRACE(kRunStateTarget, "run state: flushed", {"what", what},
                           {"took_us", std::chrono::duration_cast<std::chrono::microseconds>(took).count()});
            }
        }
    } else {
        // Without a flush, close is the last step before the rename that can report lost data, so
        // its failure leaves the old record in place.
        if (auto c = (*file)->close(); !c) return fail_write(file_error(c.error(), "write", tmp));
        HLOG_TRACE(kRunStateTarget, "run state: put in place without a flush (the run state's thread flushes next)",
                   {"what", what});
    }

    // The check at the top is not enough: the panic path does not take the lock, so its record may
    // have landed while this one was being written, and the rename would replace it with an older
    // state. A lockless write skips this, having raised the flag itself.
    if (!lockless && state.panic_written_without_lock.load()) {
        HLOG_DEBUG(kRunStateTarget,
                   "run state: the panic's record was put in place during this write; this one is dropped",
                   {"what", what});
        if (auto removed = state.files.remove(tmp); !removed) {
            HLOG_DEBUG(kRunStateTarget, fmt::format("run state: the dropped write's temporary file stays: {}", removed.error().display()),
                       {"what", what});
        }
        return;
    }

    // A flushed record is made durable as a whole: its folder follows the
    // rename. An unflushed one waits for the thread's rewrite, which does.
    auto renamed = flush_here ? platform::rename_durably(state.files, tmp, state.path) : state.files.rename(tmp, state.path);
    if (!renamed) {
        return fail_write(renamed.error().error.context(fmt::format("rename {} to {}", tmp.string(), state.path.string()))
                              .display());
    }
    if (state.write_failed.exchange(false)) {
        HLOG_INFO(kRunStateTarget, "run state: written again", {"what", what});
    } else {
        HLOG_TRACE(kRunStateTarget, "run state written", {"what", what}, {"flush", flush_here}, {"defer", defer});
    }

    if (defer) {
        WakeSender* sender = state.wake.get();
        // The wake goes out after the rename, while the caller still holds the record's lock, so
        // the thread's mark_alive waits until the caller lets go and then writes what state.record
        // holds by that time.
        switch (sender ? sender->try_send() : WakeSend::Closed) {
            case WakeSend::Sent: HLOG_TRACE(kRunStateTarget, "run state: the flush handed to its thread", {"what", what}); break;
            // As good as Sent: the waiting wake has not been taken yet, so the pass that follows
            // it will include this change.
            case WakeSend::Full: HLOG_TRACE(kRunStateTarget, "run state: a flush is asked for already", {"what", what}); break;
            case WakeSend::Closed:
                HLOG_DEBUG(kRunStateTarget, "run state: no thread to hand the flush to; the write stays unflushed", {"what", what});
                break;
        }
    }
}

// Takes the record's lock itself, so it must not be called with the lock held: std::mutex cannot
// be locked twice by one thread. Besides dating the record, this is the rewrite that flushes what
// was put in place unflushed.
void mark_alive(RunState& state, std::uint64_t now_ms) {
    std::lock_guard lock(state.lock);
    Record& r = state.record;
    r.alive_at = now_ms;
    if (r.exit) {
        // With the exit at 1,000,000, a now_ms of 1,119,999 gives 119,999 and keeps it, while
        // 1,120,000 drops it. A clock set back to 900,000 gives 0; the plain unsigned subtraction
        // would wrap to a huge age and drop a fresh exit.
        std::uint64_t ago_ms = now_ms > r.exit->at ? now_ms - r.exit->at : 0;
        if (ago_ms > kExitStaleMs) {
            HLOG_WARN(kRunStateTarget,
                      "run state: an exit was recorded and the process is still running long after: it did not happen "
                      "(a shutdown cancelled without a word?); back to running",
                      {"kind", exit_kind_text(r.exit->kind)}, {"ago_ms", ago_ms});
            r.exit.reset();
        }
    }
    HLOG_TRACE(kRunStateTarget, "run state: alive", {"alive_at", now_ms});
    write_run_state(state, r, "alive", true, false);
}

void warn_no_run_state_to_claim() {
    HLOG_WARN("halvern_app_lib", "run state: none to claim; the next start will not know how this one ended");
}

void claim_run_state(const RunStateHandle& handle, RunStateSlot& slot) {
    RunState& state = *handle;
    // Raised before the first write, because write_run_state drops everything while it is false. A
    // second claim of the same state stops here and starts no second thread.
    if (state.claimed.exchange(true)) {
        HLOG_DEBUG(kRunStateTarget, "run state: claimed already", {"boot_id", state.boot_id});
        return;
    }
    report_previous_run(state);
    {
        std::lock_guard lock(state.lock);
        // No flush is asked for, so set-up does not wait on the disk: the thread's first pass
        // marks the record alive at once and flushes it, and if no thread starts, the branch below
        // does.
        write_run_state(state, state.record, "claimed: running", false, false);
    }
    if (!slot.set(handle)) {
        HLOG_WARN(kRunStateTarget,
                  "run state: another record was claimed in this process first; exits are recorded there",
                  {"boot_id", state.boot_id});
    }

    auto [sender, receiver] = make_wake_channel();
    // WakeReceiver can only be moved, which would make a lambda holding it uncopyable; the shared
    // pointer keeps the lambda copyable. The body moves the receiver out, so it is meant to run
    // once. The captured handle keeps the state alive for the thread.
    auto shared_receiver = std::make_shared<WakeReceiver>(std::move(receiver));
    auto started = state.start_thread("halvern-run-state", [handle, shared_receiver]() mutable {
        run_state_loop(handle, std::move(*shared_receiver));
    });
    // wake stays unset on this path, so later flushes asked for on async workers are done in
    // place. No further alive marks come from a thread, which leaves alive_at near the start.
    if (!started) {
        HLOG_WARN(kRunStateTarget,
                  fmt::format("run state: no thread to keep it alive ({}); a crash will be dated by this process's "
                              "start, and the claim's record is flushed here",
                              started.error().display()));
        // Dropping both ends here: nothing waits on them.
        mark_alive(state, base::unix_ms_now(state.clock));
        return;
    }
    // Set after the thread has started, which is fine: the channel exists already, and the thread
    // may be waiting on it. If the slot is taken, this sender is destroyed and the thread's wait
    // gives Closed.
    if (!state.wake.set(std::make_shared<WakeSender>(std::move(sender)))) {
        HLOG_DEBUG(kRunStateTarget, "run state: the thread's wake was set already");
    }
}

// Marks first and waits after, so a wake needs no handling of its own: it only ends the wait
// early, and the loop's next pass does the flush.
void run_state_pass(RunState& state, const std::function<WakeWait(base::Duration)>& wait) {
    mark_alive(state, base::unix_ms_now(state.clock));
    switch (wait(kAliveEvery)) {
        case WakeWait::TimedOut: break;
        case WakeWait::Woken: HLOG_TRACE(kRunStateTarget, "run state: woken to flush a write made elsewhere"); break;
        case WakeWait::Closed:
            HLOG_DEBUG(kRunStateTarget, "run state: no one can wake this thread; a mark a minute");
            // A closed channel makes the wait return at once; without this sleep the loop would
            // rewrite and flush the file without pause.
            state.sleep(kAliveEvery);
            break;
    }
}

// Has no way out, so the receiver lives in this frame as long as the thread does, and the lambda
// may hold it by reference.
void run_state_loop(const RunStateHandle& handle, WakeReceiver receiver) {
    auto wait = [&](base::Duration d) { return receiver.wait_for(d); };
    for (;;) run_state_pass(*handle, wait);
}

}  // namespace halvern::core::run_state
