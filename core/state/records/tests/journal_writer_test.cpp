/*
 * Checks the journal's background writer: an append or a rewrite request goes to memory and a
 * queue, and the writer carries the queue to the file. Tests steer it through JournalOptions, with
 * a start_thread that holds, refuses or delegates a start, and a files object that fails, throws,
 * blocks or cuts a write short. After a drain or a close they compare the queue, the captured log
 * and the ids in the file. A held writer does nothing until run_all(), which runs on a second
 * thread where the test itself drains. The writer's state is copied out of the journal, so it can
 * still be read after the close.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <future>
#include <mutex>
#include <stdexcept>

#include "base/runtime/runtime.hpp"
#include "base/testing/eventually.hpp"
#include "core/state/records/tests/journal_fixture.hpp"
#include "core/state/records/tests/test_files.hpp"
#include "platform/files.hpp"

namespace halvern::core::journal::testing {
namespace {

using namespace std::chrono_literals;

using base::testing::eventually;

// A clock that counts the readings made on threads that asked to be
// watched, so that a test knows a waiting drain has fixed its deadline.
thread_local bool t_watched = false;
// Wraps the fixture's manual clock and takes its place in JournalOptions. The mark is per thread,
// so readings by the writer and by appends on the test thread leave the count alone; a test sets
// it inside the thread that drains or closes.
class WatchedClock final : public base::Clock {
public:
    explicit WatchedClock(base::ManualClock& inner) : inner_(inner) {}
    base::Instant now() const override {
        // The count goes up before the time is read. One new reading therefore proves only that a
        // read has begun; a second proves that the first is over, which is why the test waits for
        // two.
        if (t_watched) reads_.fetch_add(1);
        return inner_.now();
    }
    std::int64_t wall_unix_ms() const override { return inner_.wall_unix_ms(); }
    base::Duration since_boot() const override { return inner_.since_boot(); }
    int reads() const { return reads_.load(); }
    // Waits until the watched thread has read the clock `n` more times.
    void wait_reads(int from, int n) const {
        // `from` is a count taken earlier with reads(). The comparison is `at least`, since a
        // waiting drain goes on reading the clock.
        ASSERT_TRUE(eventually([&] { return reads() >= from + n; }));
    }

private:
    base::ManualClock& inner_;
    // Mutable because now() is const, atomic because the test thread polls it while the watched
    // thread counts.
    mutable std::atomic<int> reads_{0};
};

// The machine's file system, except that each of the next `cut` appends
// writes only the first half of its bytes and then fails (the disk filled
// up in the middle).
class CutShortAppends final : public records::testing::ForwardingFiles {
public:
    // Counted in files opened for append, not in bytes. This is a plain int that create() reads on
    // the writer's thread, so set it while the writer has nothing to do, as after a drain.
    int cut = 0;

    platform::FileResult<std::unique_ptr<platform::WritableFile>> create(const std::filesystem::path& p,
                                                                         platform::CreateMode m) override {
        auto file = real().create(p, m);
        // An open that fails by itself, or one in any other mode, passes through and uses up no
        // cut.
        if (!file || m != platform::CreateMode::Append || cut == 0) return file;
        --cut;
        return std::make_unique<HalfFile>(std::move(*file));
    }

private:
    class HalfFile final : public platform::WritableFile {
    public:
        explicit HalfFile(std::unique_ptr<platform::WritableFile> inner) : inner_(std::move(inner)) {}
        // Half is rounded down, so 101 bytes leave 50 in the file and the line feed at the end is
        // always among the bytes lost. The error is reported whatever the inner write returned.
        platform::FileResult<void> write(std::span<const std::uint8_t> bytes) override {
            (void)inner_->write(bytes.first(bytes.size() / 2));
            return std::unexpected(platform::file_error_from_errno(ENOSPC));
        }
        platform::FileResult<void> flush() override { return inner_->flush(); }
        platform::FileResult<void> close() override { return inner_->close(); }

    private:
        std::unique_ptr<platform::WritableFile> inner_;
    };
};

class JournalWriterTest : public JournalTest {
protected:
    JournalHandle open(JournalOptions opts) { return open_journal(file(), kT0, opts); }

    // The event and its append share the time kT0, so tests tell entries apart by id.
    void append(Journal& j, const std::string& id) { append_journal_event(j, event(id, kT0), kT0); }

    // Gives the ids in file order. Each line has to parse, because the result is dereferenced
    // unchecked; the test that leaves half a line in the file reads it back through a new journal
    // instead.
    std::vector<std::string> file_ids() const {
        std::vector<std::string> ids;
        for (const auto& line : file_lines()) ids.push_back(read_entry_line(line)->id);
        return ids;
    }
};

// The writer is held, so nothing leaves the queue while the test fills it. The 65th append finds
// 64 pieces waiting, swaps them for one rewrite that holds e0 to e63, and then queues e64 as an
// append: two pieces of work for 65 lines.
TEST_F(JournalWriterTest, AFullQueueIsReplacedByOneRewriteAndTheAppend) {
    HeldStarter held;
    auto opts = options();
    opts.start_thread = held.starter();
    auto journal = open(opts);
    // The journal's lock is held only for this copy. The writer's state has a lock of its own,
    // which the checks below take anew.
    auto state = journal->lock().state().writer;
    for (int i = 0; i < 64; ++i) append(*journal, "e" + std::to_string(i));
    EXPECT_EQ(held.held(), 1u);  // one writer start, however much is queued
    EXPECT_EQ(state->lock()->queue.size(), 64u);

    append(*journal, "e64");
    auto full = cap_->find("halvern_core::journal",
                           "connection journal: the writer's queue is full; the waiting work is replaced by one rewrite "
                           "of the journal as memory has it (it holds all of it, in order)");
    ASSERT_EQ(full.size(), 1u);
    EXPECT_EQ(full[0].field_text("replaced"), "64");
    EXPECT_EQ(full[0].field_text("bound"), "64");
    EXPECT_EQ(full[0].field_text("lines"), "65");
    ASSERT_EQ(state->lock()->queue.size(), 2u);
    EXPECT_EQ(state->lock()->queue[0].kind, JournalWork::Kind::Rewrite);
    EXPECT_EQ(state->lock()->queue[0].why, "the writer's queue was full (64 waiting)");
    EXPECT_EQ(state->lock()->queue[0].entries.size(), 64u);
    EXPECT_EQ(journal->lock().state().lines, 65u);

    // The writer's body goes on until the journal is closed, so it needs its own thread while this
    // one drains.
    std::thread writer([&] { held.run_all(); });
    EXPECT_EQ(drain_journal(*journal), DrainOutcome::Drained);
    auto ids = file_ids();
    ASSERT_EQ(ids.size(), 65u);
    for (int i = 0; i < 65; ++i) EXPECT_EQ(ids[i], "e" + std::to_string(i));
    // The writer ends once the journal is closed, so the close has to come before the join.
    journal.reset();
    writer.join();
}

TEST_F(JournalWriterTest, ARewriteTakesThePlaceOfWaitingWork) {
    HeldStarter held;
    auto opts = options();
    opts.start_thread = held.starter();
    auto journal = open(opts);
    auto state = journal->lock().state().writer;
    // The queue is empty here, so the rewrite replaces nothing and the message stays out. The
    // rewrite itself then waits as a piece of work.
    request_journal_rewrite(*journal, "nothing waits");
    EXPECT_EQ(cap_->count("connection journal: a rewrite takes the place of the work still waiting (it holds all of it)"), 0u);
    for (int i = 0; i < 3; ++i) append(*journal, "e" + std::to_string(i));
    request_journal_rewrite(*journal, "asked");
    auto replaced = cap_->find("halvern_core::journal",
                               "connection journal: a rewrite takes the place of the work still waiting (it holds all "
                               "of it)");
    ASSERT_EQ(replaced.size(), 1u);
    // The first rewrite and three appends make 4 pieces of work. The journal has only 3 lines,
    // since a rewrite adds none.
    EXPECT_EQ(replaced[0].field_text("replaced"), "4");
    EXPECT_EQ(replaced[0].field_text("lines"), "3");
    ASSERT_EQ(state->lock()->queue.size(), 1u);
    EXPECT_EQ(journal->lock().state().lines, 3u);

    std::thread writer([&] { held.run_all(); });
    drain_journal(*journal);
    EXPECT_EQ(file_ids(), (std::vector<std::string>{"e0", "e1", "e2"}));
    // Found once, with the second reason: the rewrite asked for first was dropped from the queue
    // and never ran.
    auto rewritten = cap_->find("halvern_core::journal", "connection journal: the file rewritten");
    ASSERT_EQ(rewritten.size(), 1u);
    EXPECT_EQ(rewritten[0].field_text("why"), "asked");
    EXPECT_EQ(rewritten[0].field_text("lines"), "3");
    EXPECT_FALSE(std::filesystem::exists(file().string() + ".tmp"));
    journal.reset();
    writer.join();
}

TEST_F(JournalWriterTest, FailedWritesWarnOnceThenDebugUntilWrittenAgain) {
    platform::FaultyFiles faulty;
    // The writes of a and b fail and that of c gets through. A drain after each append keeps them
    // three separate writes; queued together they might not meet the two failures one by one.
    faulty.fail_write(kFileName, 2, "disk full");
    auto opts = options();
    opts.files = &faulty;
    auto journal = open(opts);
    append(*journal, "a");
    drain_journal(*journal);
    append(*journal, "b");
    drain_journal(*journal);
    append(*journal, "c");
    drain_journal(*journal);

    // The search text keeps the prefix, so that the later `still not written (` message does not
    // match it.
    auto warned = cap_->containing("connection journal: not written (");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, log::Level::Warn);
    EXPECT_NE(warned[0].message.find("disk full"), std::string::npos);
    EXPECT_EQ(warned[0].field_text("what"), "append");
    EXPECT_EQ(warned[0].field_text("entries"), "1");
    EXPECT_EQ(cap_->containing("connection journal: still not written (").size(), 1u);
    EXPECT_EQ(cap_->count("connection journal: the file is written again"), 1u);
    // Failed lines are not retried; they come back with a later rewrite.
    EXPECT_EQ(file_ids(), std::vector<std::string>{"c"});
    request_journal_rewrite(*journal, "compaction");
    drain_journal(*journal);
    EXPECT_EQ(file_ids(), (std::vector<std::string>{"a", "b", "c"}));
    // Appends are not flushed line by line; the rewrite reaches the disk
    // before its rename, and the folder after it.
    const auto tmp = file().string() + ".tmp";
    EXPECT_EQ(faulty.operations(), (std::vector<std::string>{"flush " + tmp, "rename " + tmp + " " + file().string(),
                                                             "flush folder " + dir_.path().string()}));
}

// A line feed is missing twice here: once from an earlier process and once from this writer's own
// failed append. Both times the next entry has to begin on a new line, or it would merge with the
// rest before it and be unreadable too.
TEST_F(JournalWriterTest, ALineLeftWithoutItsLineFeedIsNotJoinedByTheNext) {
    // The last process's last line lost its line feed.
    std::string a = *entry_line(event("a", kT0));
    a.pop_back();
    write_file(a);
    // Declared ahead of the journal whose options point at it, so that it is destroyed after the
    // journal.
    CutShortAppends files;
    auto opts = options();
    opts.files = &files;
    auto journal = open(opts);
    append(*journal, "b");
    drain_journal(*journal);
    // The drain has finished b, so the next open for append is the one for c.
    files.cut = 1;
    append(*journal, "c");  // half of its line reaches the file
    drain_journal(*journal);
    EXPECT_EQ(cap_->containing("connection journal: not written (").size(), 1u);
    // This write is whole again. The half line of c stays in the file, but d gets a line of its
    // own.
    append(*journal, "d");
    drain_journal(*journal);
    journal.reset();

    // Only the line cut short is lost at the next start.
    auto reopened = open_journal(file(), kT0, options());
    std::vector<std::string> ids;
    for (const auto& e : read_journal_view(*reopened).finished) ids.push_back(e.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "d"}));
    EXPECT_EQ(cap_->containing("connection journal: a line not read (").size(), 1u);
}

TEST_F(JournalWriterTest, AnEntryWithoutALineWritesNothingAndIsNoFailure) {
    auto journal = open(options());
    Entry bad = event("bad", kT0);
    // A lone lead byte of a two-byte UTF-8 sequence, so the entry cannot be turned into a line.
    bad.name = "\xc3";
    append_journal_event(*journal, bad, kT0);
    drain_journal(*journal);
    auto skipped = cap_->find("halvern_core::journal", "connection journal: an entry not serialized: `name` is not valid UTF-8");
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0].field_text("id"), "bad");
    // With no line to write, the file is not even created, and the skipped entry does not set the
    // writer's `failed` flag.
    EXPECT_FALSE(std::filesystem::exists(file()));
    EXPECT_TRUE(cap_->containing("connection journal: not written (").empty());
    EXPECT_FALSE(journal->lock().state().writer->lock()->failed);
}

TEST_F(JournalWriterTest, AWriterThatPanicsIsReplacedByTheNextEntry) {
    // Atomic because the hook reads it on the writer's thread while the test changes it.
    std::atomic<bool> throws{true};
    records::testing::HookedFiles files([&] {
        if (throws) throw std::runtime_error("the disk driver threw");
    });
    auto opts = options();
    opts.files = &files;
    auto journal = open(opts);
    auto state = journal->lock().state().writer;
    append(*journal, "lost");
    ASSERT_TRUE(eventually([&] { return !cap_->containing("the writer panicked").empty(); }));
    // The message alone does not prove that the writer has settled its state, so the test waits
    // once more before it reads `running` and `failed`.
    wait_idle(state);
    auto panicked = cap_->containing("the writer panicked");
    ASSERT_EQ(panicked.size(), 1u);
    EXPECT_EQ(panicked[0].level, log::Level::Error);
    EXPECT_EQ(panicked[0].message,
              "connection journal: the writer panicked inside a file write; that write counts as failed (the entries "
              "stay in memory); the next entry or a drain starts a new writer, which also writes what is queued");
    EXPECT_EQ(panicked[0].field_text("thread"), "halvern-journal");
    EXPECT_EQ(panicked[0].field_text("in_progress"), "append");
    EXPECT_EQ(panicked[0].field_text("in_progress_entries"), "1");
    EXPECT_EQ(panicked[0].field_text("closed"), "false");
    EXPECT_FALSE(state->lock()->running);
    EXPECT_TRUE(state->lock()->failed);

    throws = false;
    // No writer runs now, so this append starts a new one, and its success ends the failure. The
    // entry `lost` is not queued again and stays in memory only.
    append(*journal, "kept");
    drain_journal(*journal);
    EXPECT_EQ(file_ids(), std::vector<std::string>{"kept"});
    EXPECT_EQ(cap_->count("connection journal: the file is written again"), 1u);
}

TEST_F(JournalWriterTest, AWriterThatCannotStartLeavesTheWorkForTheNextEntry) {
    int starts = 0;
    auto real = base::detached_thread_starter();
    auto opts = options();
    opts.start_thread = [&](std::string name, std::function<void()> body) -> base::Result<void> {
        // The first start is refused and later ones reach the real starter. The append of b
        // therefore gets a thread, which finds a still queued ahead of b.
        if (++starts == 1) return base::fail("Resource temporarily unavailable");
        return real(std::move(name), std::move(body));
    };
    auto journal = open(opts);
    append(*journal, "a");
    EXPECT_EQ(cap_->count("connection journal: no thread to write the file (Resource temporarily unavailable); the "
                          "work waits, and the next entry tries to start it again; the journal goes on in memory"),
              1u);
    EXPECT_FALSE(journal->lock().state().writer->lock()->running);
    append(*journal, "b");
    drain_journal(*journal);
    EXPECT_EQ(file_ids(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(JournalWriterTest, ADrainWithNoThreadReportsTheWorkLeft) {
    auto opts = options();
    // Refuses every start. The append leaves its work in the queue; the drain then tries a start
    // of its own, is refused as well, and answers NoWriter instead of waiting for a thread that
    // cannot come.
    opts.start_thread = [](std::string, std::function<void()>) -> base::Result<void> { return base::fail("no"); };
    auto journal = open(opts);
    append(*journal, "a");
    EXPECT_EQ(drain_journal(*journal), DrainOutcome::NoWriter);
    EXPECT_EQ(cap_->count("connection journal: work queued and no writer thread runs for it: a new writer is started"), 1u);
    auto left = cap_->find("halvern_core::journal",
                           "connection journal: work queued and no writer thread runs for it; the file holds what it "
                           "held (the journal had it in memory)");
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].field_text("queued"), "1");
    journal.reset();
    EXPECT_EQ(cap_->count("connection journal: closed with work no thread could write; the file holds what it held"), 1u);
}

TEST_F(JournalWriterTest, ADrainWithNothingQueuedIsDrainedAtOnce) {
    auto journal = open(options());
    // Nothing was ever queued, so the answer is Drained and not NoWriter.
    EXPECT_EQ(drain_journal(*journal), DrainOutcome::Drained);
    EXPECT_EQ(cap_->count("connection journal: drained: everything queued is on the disk (or said failed)"), 1u);
}

TEST_F(JournalWriterTest, ReleasingTheJournalOnTheAsyncRuntimeNeverWaits) {
    HeldStarter held;
    auto opts = options();
    opts.start_thread = held.starter();
    auto journal = open(opts);
    auto state = journal->lock().state().writer;
    append(*journal, "a");
    // The mark is made on the same thread that then drops the journal. A drop on an unmarked
    // thread would wait for the writer, which is held here.
    std::thread worker([&] {
        base::rt::mark_runtime_worker();
        journal.reset();
    });
    worker.join();  // returns although the writer has not run at all
    EXPECT_EQ(cap_->count("connection journal: dropped on the async runtime: not waiting for the writer, which "
                          "finishes what is queued alone"),
              1u);
    EXPECT_EQ(cap_->count("connection journal: closed with work still to write; the writer finishes it"), 1u);
    held.run_all();  // the writer writes what is left and ends: the journal is closed
    // The journal is gone by now; the copy of the handle taken above keeps the writer's state
    // readable.
    EXPECT_FALSE(state->lock()->running);
    EXPECT_EQ(file_ids(), std::vector<std::string>{"a"});
}

// The disk does not answer: the writer hangs in its first open of
// `connections.jsonl` until the test lets it go.
TEST_F(JournalWriterTest, ADiskThatDoesNotAnswerHoldsUpOnlyTheWriter) {
    // The test thread owns this mutex until hung.unlock(), and the hook needs it, so the writer
    // blocks inside its file call. The mutex, files and clock have to outlive the writer as well
    // as the journal.
    std::mutex disk;
    std::unique_lock hung(disk);
    records::testing::HookedFiles files([&] { std::lock_guard answers(disk); });
    // The wrapper asks clock_ for the time, so clock_.advance() still moves what the journal sees.
    WatchedClock clock(clock_);
    JournalOptions opts{&files, &clock, nullptr};
    auto journal = open(opts);
    auto state = journal->lock().state().writer;

    append(*journal, "e0");
    // e0 has to leave the queue before more is added. Otherwise it would take one of the 64 places
    // and the queue would overflow one append earlier, which changes the counts below.
    ASSERT_TRUE(eventually([&] {
        return state->lock()->in_progress.has_value();
    }));

    // Queuing goes on: far more than the queue's bound.
    for (int i = 1; i <= 100; ++i) append(*journal, "e" + std::to_string(i));
    EXPECT_EQ(cap_->count("connection journal: the writer's queue is full; the waiting work is replaced by one rewrite "
                          "of the journal as memory has it (it holds all of it, in order)"),
              1u);
    EXPECT_EQ(read_journal_view(*journal).finished.size(), 101u);

    // The slow warning comes once the write has taken 1000 ms, and once.
    const std::string slow =
        "connection journal: the writer is still inside a file write (append) after 1000 ms: the disk does not answer "
        "(only the writer waits; the journal goes on in memory); this work waits its turn";
    // Time moves only by hand. e101 meets a write that is 999 ms old and stays silent; e102 meets
    // one of exactly 1000 ms and warns.
    clock_.advance(999ms);
    append(*journal, "e101");
    EXPECT_TRUE(cap_->containing("the writer is still inside a file write").empty());
    clock_.advance(1ms);
    append(*journal, "e102");
    auto warned = cap_->find("halvern_core::journal", slow);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field_text("in_progress"), "append");
    EXPECT_EQ(warned[0].field_text("in_progress_entries"), "1");
    EXPECT_EQ(warned[0].field_text("in_progress_ms"), "1000");
    EXPECT_EQ(warned[0].field_text("slow_ms"), "1000");
    // The same write is now 6000 ms old, but it has had its warning.
    clock_.advance(5000ms);
    append(*journal, "e103");
    EXPECT_EQ(cap_->containing("the writer is still inside a file write").size(), 1u);

    // The drain gives up at 2000 ms.
    int r0 = clock.reads();
    auto drained = std::async(std::launch::async, [&] {
        t_watched = true;
        return drain_journal(*journal);
    });
    // The deadline must be fixed before time moves. An advance made earlier would count toward the
    // start instead, and the drain would not time out at the steps below.
    clock.wait_reads(r0, 2);
    clock_.advance(1999ms);
    // Taken after the advance, so both awaited readings see the 1999 ms; the second shows that the
    // first did not end the drain.
    int r1 = clock.reads();
    clock.wait_reads(r1, 2);  // it looked at the clock again and kept waiting
    EXPECT_EQ(drained.wait_for(0s), std::future_status::timeout);
    clock_.advance(1ms);
    EXPECT_EQ(drained.get(), DrainOutcome::TimedOut);
    auto gave_up = cap_->find("halvern_core::journal",
                              "connection journal: the writer did not finish within the drain's bound: the disk is "
                              "slow; what is left may not reach the file (the journal had it in memory)");
    ASSERT_EQ(gave_up.size(), 1u);
    EXPECT_EQ(gave_up[0].field_text("limit_ms"), "2000");
    // The rewrite of e0 to e64, then the appends of e65 to e103.
    EXPECT_EQ(gave_up[0].field_text("queued"), "40");
    EXPECT_EQ(gave_up[0].field_text("queued_entries"), "104");
    EXPECT_EQ(gave_up[0].field_text("in_progress"), "append");
    // The write of e0 has lasted 999 + 1 + 5000 + 1999 + 1 ms.
    EXPECT_EQ(gave_up[0].field_text("in_progress_ms"), "8000");

    // So does the close when the last holder lets the journal go.
    int r2 = clock.reads();
    // This thread is not marked as a runtime worker, so the drop waits up to its bound. These 2000
    // ms on top of 8000 give the 10000 checked below.
    auto closed = std::async(std::launch::async, [&] {
        t_watched = true;
        journal.reset();
    });
    clock.wait_reads(r2, 2);
    clock_.advance(2000ms);
    closed.get();
    auto dropped = cap_->find("halvern_core::journal",
                              "connection journal: dropped while the writer is still at the disk past the bound; it "
                              "goes on alone, and what is left may not reach the file if the process exits");
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped[0].field_text("limit_ms"), "2000");
    EXPECT_EQ(dropped[0].field_text("in_progress_ms"), "10000");

    // The disk answers again: the writer finishes alone and ends.
    hung.unlock();
    // The writer still uses disk, files and clock, which are locals of this test, so it has to end
    // before they go out of scope.
    wait_ended(state);
    auto ids = file_ids();
    // e0 stands in the file once, though it was appended and then rewritten: a rewrite replaces
    // the file and does not add to it.
    ASSERT_EQ(ids.size(), 104u);
    for (int i = 0; i < 104; ++i) EXPECT_EQ(ids[i], "e" + std::to_string(i));
}

}  // namespace
}  // namespace halvern::core::journal::testing
