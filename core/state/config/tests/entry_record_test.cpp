/*
 * Runs the entry record's writer through normal use, a stalled disk, a refused thread and a crash.
 * A test queues Remember or Forget changes, the writer's thread carries them out on the Fixture's
 * file system and clock, and the test then compares the file and the log. That thread is detached,
 * so log lines are the signal that a step is over, and a test waits for one before it reads what
 * the thread wrote. Tests that started a thread close the writer and wait for its last line before
 * the Fixture goes away.
 */
#include "core/state/config/entry_record.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/log/capture_sink.hpp"
#include "base/testing/eventually.hpp"
#include "core/state/config/tests/test_files.hpp"
#include "platform/testing/temp_dir.hpp"

namespace halvern::core::entry {
namespace {

namespace fs = std::filesystem;
using log::Level;
using testing::read_text;
using testing::write_text;

using base::testing::eventually;

// Records made with the default time differ in `why` alone, so comparing whole records tells which
// queued change reached the file. The default also appears in expected log text.
Record record(std::string why, std::uint64_t since = 1'700'000'000'000) {
    return Record{1, "wss://api.halvern.app/ws/agent", "ru", since, std::move(why)};
}

// Real files whose creation can be made to throw, as a crash inside the
// thread would, or to wait, as a disk that does not answer.
class ThrowingFiles final : public platform::FileSystem {
public:
    std::atomic<int> throws{0};
    std::atomic<std::mutex*> disk{nullptr};  // set: each creation waits for it
    platform::FileResult<std::string> read(const fs::path& p) override { return inner.read(p); }
    platform::FileResult<std::unique_ptr<platform::WritableFile>> create(const fs::path& p,
                                                                         platform::CreateMode m) override {
        // The guard lives for this one statement, so the mutex is a gate and not a lock over the
        // creation: the thread stops while the test holds it, then lets go at once and carries on.
        if (std::mutex* answers = disk.load()) std::lock_guard wait(*answers);
        if (throws > 0) {
            // Counted down before the throw, so a value of 1 crashes one creation and the next one
            // reaches the real files.
            --throws;
            throw std::runtime_error("injected crash");
        }
        return inner.create(p, m);
    }
    platform::FileResult<void> rename(const fs::path& a, const fs::path& b) override { return inner.rename(a, b); }
    platform::FileResult<void> remove(const fs::path& p) override { return inner.remove(p); }
    platform::FileResult<std::vector<platform::DirEntry>> list(const fs::path& d) override { return inner.list(d); }
    platform::FileResult<platform::FileStatus> status(const fs::path& p) override { return inner.status(p); }
    platform::FileResult<void> create_directories(const fs::path& p) override { return inner.create_directories(p); }
    platform::FileResult<void> flush_folder(const fs::path& d) override { return inner.flush_folder(d); }

    // What reached the disk, in order.
    std::vector<std::string> operations() const { return inner.operations(); }

private:
    platform::FaultyFiles inner;
};

constexpr std::string_view kThreadEnds = "entry: the record's thread ends: nothing left to write and the entry is gone";

// The writer's thread uses the fixture's files and clock, and its last line
// comes after it gives up its flag: a test ends only once that line is in, so
// no thread outlives the fixture or logs into the next test's capture.
[[nodiscard]] bool thread_ended(log::ScopedCapture& cap) {
    // One line is right even where two threads ran: a thread that crashes logs the panic text
    // instead, so in SurvivesItsOwnCrash the second thread alone adds to this count.
    return eventually([&] { return cap->count(kThreadEnds) == 1; });
}

// `io` keeps the addresses of `files` and `clock`, and its starter captures `this`, so a Fixture
// has to stay where it was built and outlive the threads it started.
struct Fixture {
    platform::TempDir tmp;
    ThrowingFiles files;
    base::ManualClock clock;
    std::atomic<int> refuse_threads{0};
    // Starts real detached threads once `refuse_threads` has run down to 0. With 1, the first
    // start fails and the second goes through.
    EntryIo io{&files, &clock, [this](std::string name, std::function<void()> body) -> base::Result<void> {
                   if (refuse_threads > 0) {
                       --refuse_threads;
                       return base::fail("Resource temporarily unavailable");
                   }
                   return base::detached_thread_starter()(std::move(name), std::move(body));
               }};
    fs::path path() const { return tmp.path() / "entry.json"; }
    std::shared_ptr<EntryWriter> writer() { return EntryWriter::create(path(), io); }
};

// The output has one key order, no spaces, escaped quotes and plain UTF-8. The parser is looser:
// it takes keys in any order, skips unknown ones such as `x`, and accepts an array with the values
// in field order. The version is handed over as found, 7 here, and not held to 1.
TEST(EntryRecord, Format) {
    auto r = record("the \"configured\" address failed: нет связи");
    EXPECT_EQ(serialize_record(r),
              R"({"v":1,"server_url":"wss://api.halvern.app/ws/agent","prefer":"ru","since_ms":1700000000000,)"
              R"("why":"the \"configured\" address failed: нет связи"})");
    EXPECT_EQ(parse_record(serialize_record(r)), r);
    auto any_order = parse_record(R"({"why":"w","x":{"y":1},"since_ms":5,"prefer":"ru","server_url":"s","v":7})");
    ASSERT_TRUE(any_order);
    EXPECT_EQ(any_order->v, 7u);
    EXPECT_EQ(parse_record(R"([1,"s","ru",5,"w"])")->since_ms, 5u);
    EXPECT_FALSE(parse_record(R"([1,"s","ru",5])"));
    EXPECT_FALSE(parse_record(R"({"v":1,"server_url":"s","prefer":"ru","since_ms":5})"));
    // A repeated key is an error even when both values agree, and so is a second value after the
    // record.
    EXPECT_FALSE(parse_record(R"({"v":1,"v":1,"server_url":"s","prefer":"ru","since_ms":5,"why":""})"));
    EXPECT_FALSE(parse_record(R"({"v":1,"server_url":"s","prefer":"ru","since_ms":5,"why":""} {})"));
}

TEST(EntryRecord, ReadAtStart) {
    Fixture f;
    log::ScopedCapture cap;
    EXPECT_TRUE(std::holds_alternative<Missing>(read_entry_record(f.path(), f.files)));
    EXPECT_TRUE(cap->records().empty());

    write_text(f.path(), serialize_record(record("w")));
    EXPECT_EQ(std::get<Record>(read_entry_record(f.path(), f.files)), record("w"));

    // The byte 0xff occurs nowhere in valid UTF-8. This text also lacks three fields, yet the
    // expected line speaks of the encoding, so bad bytes are reported ahead of missing fields.
    write_text(f.path(), "{\"v\":1,\"server_url\":\"\xff\"}");
    EXPECT_TRUE(std::holds_alternative<Unreadable>(read_entry_record(f.path(), f.files)));
    EXPECT_EQ(cap->find("halvern_core::entry",
                        "entry: the record could not be read (stream did not contain valid UTF-8); taken as nothing "
                        "remembered")
                  .size(),
              1u);
    write_text(f.path(), "{}");
    EXPECT_TRUE(std::holds_alternative<Unreadable>(read_entry_record(f.path(), f.files)));
    // Column 2 is the closing brace of `{}`, where the parser knows that `v` will not come.
    auto w = cap->find("halvern_core::entry",
                       "entry: the record is not readable (missing field `v` at line 1 column 2); taken as nothing "
                       "remembered");
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].field_text("file"), f.path().string());
    EXPECT_EQ(read_text(f.path()), "{}");
}

TEST(EntryWriter, RemembersAndForgets) {
    Fixture f;
    log::ScopedCapture cap;
    auto w = f.writer();
    EXPECT_FALSE(w->thread_running());
    queue_entry_change(*w, Remember{record("a \"quoted\" why — «да»")});
    // The change runs on another thread, so reading the file before this line is in would be a
    // race.
    ASSERT_TRUE(eventually([&] { return cap->count("entry: the RU entry remembered for the next start") == 1; }));
    EXPECT_EQ(std::get<Record>(read_entry_record(f.path(), f.files)), record("a \"quoted\" why — «да»"));
    const auto tmp = f.tmp.path() / "entry.json.tmp";
    // The bytes are flushed under the temporary name before the rename makes them visible, so a
    // power cut leaves the old file or the new one; the folder is flushed last so that the rename
    // itself lasts.
    EXPECT_EQ(f.files.operations(),
              (std::vector<std::string>{"flush " + tmp.string(), "rename " + tmp.string() + " " + f.path().string(),
                                        "flush folder " + f.tmp.path().string()}));
    EXPECT_EQ(cap->count("entry: the record's thread started"), 1u);
    auto queued = cap->containing("entry: queued for the record's thread: remember the RU entry (since_ms ");
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].field_text("starts_thread"), "true");

    queue_entry_change(*w, Forget{"the RU entry failed"});
    ASSERT_TRUE(eventually(
        [&] { return cap->count("entry: the remembered RU entry forgotten: the RU entry failed") == 1; }));
    EXPECT_FALSE(fs::exists(f.path()));
    // Forgetting twice is no error: the second removal finds no file and says so at Debug.
    queue_entry_change(*w, Forget{"again"});
    ASSERT_TRUE(eventually([&] { return cap->count("entry: the remembered RU entry was gone already: again") == 1; }));
    EXPECT_EQ(cap->find(Level::Debug, "entry: the remembered RU entry was gone already: again").size(), 1u);

    close_entry_record(*w);
    ASSERT_TRUE(eventually([&] { return !w->thread_running(); }));
    EXPECT_EQ(cap->count("entry: dropped, nothing to write"), 1u);
    ASSERT_TRUE(thread_ended(cap));
}

// A disk that does not answer: the thread blocks inside its change (at the
// temporary file's creation) while callers go on queuing.
TEST(EntryWriter, ABlockedDiskNeverBlocksTheCallers) {
    Fixture f;
    std::mutex disk;
    // Locked before the first change is queued, so the thread cannot slip past the gate. Up to the
    // unlock the checks are EXPECT and not ASSERT, so a mismatch still reaches the unlock and the
    // wait for the thread.
    std::unique_lock hung(disk);
    f.files.disk = &disk;
    log::ScopedCapture cap;
    auto w = f.writer();
    queue_entry_change(*w, Remember{record("first")});
    // The thread marks its change in progress before touching the disk.
    EXPECT_TRUE(eventually([&] { return w->change_in_progress().has_value(); }));
    // Time moves by hand, past the 1000 ms reported as `slow_ms`. The change has to be in progress
    // before the jump, or its measured time would be 0.
    f.clock.advance(std::chrono::milliseconds(1500));
    queue_entry_change(*w, Remember{record("second")});
    queue_entry_change(*w, Remember{record("third")});
    auto stuck = cap->find("halvern_core::entry",
                           "entry: the record's thread is still inside a change (remember the RU entry) after 1500 ms: "
                           "the disk does not answer (only the record's thread waits); this change waits its turn");
    // `second` and `third` each find the thread 1500 ms into `first`, which was itself queued with
    // nothing in progress.
    EXPECT_EQ(stuck.size(), 2u);
    if (!stuck.empty()) {
        EXPECT_EQ(stuck[0].field_text("slow_ms"), "1000");
    }
    auto superseded = cap->find("halvern_core::entry",
                                "entry: a change not yet begun is superseded by a newer one (only the last decides "
                                "what the file holds)");
    // `first` has begun and can no longer be replaced. `second` takes the one waiting place and
    // `third` pushes it out, so `second` is the change named.
    EXPECT_EQ(superseded.size(), 1u);
    if (!superseded.empty()) {
        EXPECT_EQ(superseded[0].field_text("superseded_detail"), "since_ms 1700000000000: second");
    }
    // Closing returns while the disk is still locked, so it does not wait for the thread, which
    // still has both `first` and `third` to write.
    close_entry_record(*w);
    EXPECT_EQ(cap->find(Level::Warn,
                        "entry: dropped while the record's thread is inside a change (remember the RU entry) for 1500 "
                        "ms: the disk is slow; the thread finishes it, and what is pending, if the disk answers before "
                        "the process exits")
                  .size(),
              1u);

    // The disk answers: the blocked write goes through, then the pending one.
    hung.unlock();
    ASSERT_TRUE(eventually([&] { return !w->thread_running(); }));
    auto slow = cap->find(Level::Warn,
                          "entry: the RU entry remembered for the next start; the disk took long (only the record's "
                          "thread waited)");
    // The clock stands still after the unlock, so `first` took 1500 ms and `third` 0: one slow
    // line, not two.
    ASSERT_EQ(slow.size(), 1u);
    EXPECT_EQ(slow[0].field_text("why"), "first");
    EXPECT_EQ(std::get<Record>(read_entry_record(f.path(), f.files)), record("third"));
    EXPECT_TRUE(thread_ended(cap));
}

TEST(EntryWriter, NoThreadThenANewOne) {
    Fixture f;
    f.refuse_threads = 1;
    log::ScopedCapture cap;
    auto w = f.writer();
    queue_entry_change(*w, Remember{record("a")});
    EXPECT_FALSE(w->thread_running());
    EXPECT_EQ(cap->find(Level::Warn,
                        "entry: no thread to write the record (Resource temporarily unavailable); the change waits, and "
                        "the next one tries to start it again; until then the file holds what it held")
                  .size(),
              1u);
    queue_entry_change(*w, Remember{record("b")});
    // `b` retries the start and also takes the place of the waiting `a`, so the new thread has one
    // change to write and this line appears once.
    ASSERT_TRUE(eventually([&] { return cap->count("entry: the RU entry remembered for the next start") == 1; }));
    EXPECT_EQ(std::get<Record>(read_entry_record(f.path(), f.files)), record("b"));
    close_entry_record(*w);
    ASSERT_TRUE(thread_ended(cap));

    // This writer is closed before another change could retry the start, so its Forget is lost
    // with a warning. No thread ran for `g`, so there is none to wait for.
    Fixture g;
    g.refuse_threads = 1;
    auto lone = g.writer();
    queue_entry_change(*lone, Forget{"x"});
    close_entry_record(*lone);
    EXPECT_EQ(cap->find(Level::Warn, "entry: dropped with a change no thread could write; the file holds what it held")
                  .size(),
              1u);
}

TEST(EntryWriter, SurvivesItsOwnCrash) {
    Fixture f;
    // The throw comes while the temporary file is being created, before any bytes are written,
    // which is why no file is found at the path after the crash.
    f.files.throws = 1;
    log::ScopedCapture cap;
    auto w = f.writer();
    queue_entry_change(*w, Remember{record("a")});
    const std::string panicked =
        "entry: the record's thread panicked inside a change (remember the RU entry); that change counts as failed "
        "(the file holds what it held or what the change made, never half of it); the next change starts a new "
        "thread, which also writes the pending one";
    // The thread gives up its flag before it logs the crash: wait for the line.
    ASSERT_TRUE(eventually([&] { return cap->count(panicked) == 1; }));
    EXPECT_FALSE(w->thread_running());
    auto crash = cap->find(Level::Error, panicked);
    ASSERT_EQ(crash.size(), 1u);
    EXPECT_EQ(crash[0].field_text("thread"), "halvern-entry");
    EXPECT_EQ(crash[0].field_text("pending"), "-");
    EXPECT_FALSE(fs::exists(f.path()));

    // The crashed change is not tried again: `b` starts a second thread, and the single success
    // line belongs to `b`.
    queue_entry_change(*w, Remember{record("b")});
    ASSERT_TRUE(eventually([&] { return cap->count("entry: the RU entry remembered for the next start") == 1; }));
    EXPECT_EQ(std::get<Record>(read_entry_record(f.path(), f.files)), record("b"));
    EXPECT_EQ(cap->count("entry: the record's thread started"), 2u);
    close_entry_record(*w);
    EXPECT_TRUE(thread_ended(cap));
}

}  // namespace
}  // namespace halvern::core::entry
