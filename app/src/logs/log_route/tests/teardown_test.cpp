// The log files' ordered close on the way out: once, from any thread,
// bounded when the router's lock is held or the writer is stuck.

#include "app/src/logs/log_route/teardown.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "app/src/logs/log_route/session_files.hpp"
#include "app/src/logs/log_route/tests/router_fixture.hpp"
#include "base/testing/eventually.hpp"
#include "platform/testing/forwarding_files.hpp"
#include "platform/testing/temp_dir.hpp"
#include "platform/testing/text_files.hpp"

namespace halvern::app::log_route {
namespace {

using testing::RouterFixture;
using Lines = std::vector<std::string>;

// Every test starts with a writer attached and the session files on. sent() hands over what was
// queued for the writer since its last call, so a sent() whose result is dropped clears the
// setup's items away.
struct Teardown : RouterFixture, ::testing::Test {
    Teardown() {
        attach_writer();
        files_on();
    }
};

TEST_F(Teardown, ClosesLiveFilesWithTheReasonAfterTheLostLinesThenStops) {
    session_log_accepted(*router, "s1", 7);
    session_log_accepted(*router, "s2", 8);
    session_log_admitted(*router, "s1");
    session_log_admitted(*router, "s2");
    {
        // The lock is let go before teardown_router runs, because a lock that stays held makes the
        // teardown give up.
        std::lock_guard lock(router->state_mutex);
        router->state.sessions[1].file_open = false;  // its open was refused: nothing to close
    }
    router->state.system_counters->lost = 3;
    (void)sent();
    teardown_router(*router, "app_exit");
    auto items = sent();
    // Only s1 yields a close; with file_open left true, s2 would add a fourth item, "close 2
    // app_exit". The order matters too: the lost=3 line goes to file 0, the system log, and has to
    // be queued ahead of the stop.
    ASSERT_EQ(items.size(), 3u) << ::testing::PrintToString(items);
    EXPECT_NE(items[0].find("line 0 "), std::string::npos);
    EXPECT_NE(items[0].find("lost=3 queue_full=3"), std::string::npos);
    EXPECT_EQ(items[1], "close 1 app_exit");
    EXPECT_EQ(items[2], "stop");
    ASSERT_TRUE(closes.at(0).summary);
    EXPECT_TRUE(router->state.closed);
    // Both records are gone, including that of s2, which had no close to send.
    EXPECT_TRUE(router->state.sessions.empty());
    // The rest of the way out starts nothing more.
    session_log_accepted(*router, "s3", 9);
    EXPECT_TRUE(router->state.sessions.empty());
    EXPECT_FALSE(housekeeping_turn(*router, clock.now()));
}

TEST_F(Teardown, OnlyTheFirstCallDoesAnything) {
    std::atomic<int> done{0};
    std::thread a([&] {
        teardown_router(*router, "app_exit");
        ++done;
    });
    // Either thread may win. No session is live, so the reason shows up in no item and the
    // expected list is the same for both outcomes.
    std::thread b([&] {
        teardown_router(*router, "panic");
        ++done;
    });
    a.join();
    b.join();
    teardown_router(*router, "update_exit");
    // The call that comes second has to return as well, not just do nothing; otherwise its join
    // would hang.
    EXPECT_EQ(done.load(), 2);
    EXPECT_EQ(sent(), (Lines{"stop"}));
}

TEST_F(Teardown, GivesUpWhenTheLockStaysHeld) {
    session_log_accepted(*router, "s1", 7);
    (void)sent();
    {
        // Held for longer than the teardown waits: it returns with nothing done.
        std::lock_guard held(router->state_mutex);
        // The call runs on another thread so that the lock really is someone else's, and it is
        // joined inside the scope so that the lock stays held throughout. An unbounded wait would
        // hang the test here.
        std::thread([&] { teardown_router(*router, "panic"); }).join();
        EXPECT_FALSE(router->state.closed);
    }
    EXPECT_EQ(sent(), Lines{});
    EXPECT_TRUE(writer_running(*router));
}

TEST_F(Teardown, AGoneWriterDoesNotHoldTheExit) {
    // With the receiving end dropped, the stop can't be delivered; the router must still be marked
    // closed and the call must return.
    rx.reset();
    teardown_router(*router, "app_exit");
    EXPECT_TRUE(router->state.closed);
}

TEST(TeardownLogFiles, NothingBeforeARouterIsInstalledThenTheInstalledOne) {
    teardown_log_files("app_exit");
    RouterFixture f;
    f.attach_writer();
    ASSERT_TRUE(install_log_router(f.router));
    // A second install is refused and the first router stays, which is why the stop below arrives
    // at f's writer.
    EXPECT_FALSE(install_log_router(std::make_shared<RouterShared>(RouterSettings{})));
    teardown_log_files("app_exit");
    EXPECT_EQ(f.sent(), (Lines{"stop"}));
}

// The disk does not answer: every write to a log file waits until the test
// lets the disk go.
class StalledFiles final : public platform::ForwardingFiles {
public:
    // Whoever holds the mutex stalls the writes. It is kept by reference, so it must outlive this
    // object and the files it creates.
    explicit StalledFiles(std::mutex& disk) : disk_(disk) {}
    platform::FileResult<std::unique_ptr<platform::WritableFile>> create(const std::filesystem::path& p,
                                                                         platform::CreateMode mode) override {
        // Creating a file never waits; only writes to it do. A failed create is passed on
        // unwrapped.
        auto file = ForwardingFiles::create(p, mode);
        if (!file) return file;
        return std::make_unique<Stalled>(std::move(*file), disk_);
    }

private:
    class Stalled final : public platform::ForwardingFile {
    public:
        Stalled(std::unique_ptr<platform::WritableFile> inner, std::mutex& disk)
            : ForwardingFile(std::move(inner)), disk_(disk) {}
        platform::FileResult<void> write(std::span<const std::uint8_t> bytes) override {
            std::lock_guard answers(disk_);
            return ForwardingFile::write(bytes);
        }
        // Both ways of writing take the lock, so the writer stalls whichever it uses.
        platform::FileResult<std::size_t> write_some(std::span<const std::uint8_t> bytes) override {
            std::lock_guard answers(disk_);
            return ForwardingFile::write_some(bytes);
        }

    private:
        std::mutex& disk_;
    };
    std::mutex& disk_;
};

TEST(TeardownStalledWriter, ReturnsAfterTheStopsSecond) {
    platform::TempDir dir{"halvern-log-teardown"};
    std::mutex disk;
    // Taken before the writer starts, so that not even its first write gets through; a unique_lock
    // because it is released midway.
    std::unique_lock hung(disk);
    StalledFiles files(disk);
    RouterEnvironment env;
    env.files = &files;
    env.logs_dir = [&]() -> base::Result<std::filesystem::path> { return dir.path() / "logs"; };
    auto router = std::make_shared<RouterShared>(RouterFixture::quiet(), env);
    ASSERT_TRUE(std::holds_alternative<StartedNow>(log_router(router)));
    // The writer blocks in its first write.
    const std::string line(1023, 'x');
    // Each line is 1023 characters and a newline, 1024 bytes, so 200 of them make the 200 * 1024 =
    // 204800 bytes expected at the end. No session is live, so they all belong to the system log.
    for (int i = 0; i < 200; ++i) route_line(*router, false, line + "\n");
    const auto before = std::chrono::steady_clock::now();
    teardown_router(*router, "app_exit");
    const auto took = std::chrono::steady_clock::now() - before;
    // The lower bound shows that the teardown did wait for the writer, with 100 ms of slack below
    // the second; returning while the disk is still held shows that the wait ends.
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_TRUE(router->state.closed);
    // Let the writer go: it writes what it holds, then ends.
    hung.unlock();
    const auto system_log = dir.path() / "logs" / "system.log";
    // The teardown has stopped waiting by now, so the writer finishes in its own time and the size
    // has to be polled.
    EXPECT_TRUE(base::testing::eventually([&] { return platform::read_text(system_log).size() >= 200u * 1024u; }));
    // The poll accepts a larger file; the exact size also rules out lines written twice or added.
    EXPECT_EQ(platform::read_text(system_log).size(), 200u * 1024u);
}

}  // namespace
}  // namespace halvern::app::log_route
