/*
 * Checks what a flush answers in three situations: no writer, a real writer on a temporary folder,
 * and a queue that nobody reads. Manual timers stand in for the wait where its length matters, so
 * no case sits through it in real time.
 */
#include "app/src/logs/log_route/flush.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "app/src/logs/log_route/teardown.hpp"
#include "app/src/logs/log_route/tests/router_fixture.hpp"
#include "base/runtime/timers.hpp"
#include "platform/testing/temp_dir.hpp"
#include "platform/testing/text_files.hpp"

namespace halvern::app::log_route {
namespace {

using testing::RouterFixture;

TEST(FlushLogFiles, NoWriterAnswersFalseAtOnce) {
    RouterFixture f;
    base::ManualClock clock{0};
    base::rt::ManualTimers timers(clock);
    // No clock moves: an answer without waiting.
    EXPECT_FALSE(flush_log_files(*f.router, kFlushWait, timers));
}

TEST(FlushLogFiles, TheRealWriterPutsTheLinesOnDiskFirst) {
    platform::TempDir dir{"halvern-flush"};
    RouterEnvironment env;
    env.logs_dir = [&]() -> base::Result<std::filesystem::path> { return dir.path() / "logs"; };
    auto router = std::make_shared<RouterShared>(RouterFixture::quiet(), env);
    ASSERT_TRUE(std::holds_alternative<StartedNow>(log_router(router)));
    route_line(*router, false, "before the flush\n");
    EXPECT_TRUE(flush_log_files(*router));
    // The file is read right after the flush returned true, with no wait between: that answer
    // means the line is on disk.
    EXPECT_EQ(platform::read_text(dir.path() / "logs" / "system.log"), "before the flush\n");
    teardown_router(*router, "app_exit");
    // The teardown took the writer out of the router, so this is the no-writer case again.
    EXPECT_FALSE(flush_log_files(*router));
}

TEST(FlushLogFiles, AStalledWriterIsGivenUpAfterTheWait) {
    RouterFixture f;
    f.attach_writer();  // a queue nobody takes from
    base::ManualClock clock{0};
    base::rt::ManualTimers timers(clock);
    std::optional<bool> answer;
    // The flush blocks its caller, so it runs on a second thread while this one moves the timers
    // once the wait is armed.
    std::thread caller([&] { answer = flush_log_files(*f.router, kFlushWait, timers); });
    while (timers.armed() == 0) std::this_thread::yield();
    EXPECT_FALSE(answer);
    timers.advance(kFlushWait - std::chrono::milliseconds(1));
    EXPECT_FALSE(answer);
    timers.advance(std::chrono::milliseconds(1));
    caller.join();
    EXPECT_EQ(answer, false);
    // Giving up does not take the request back: it is still in the queue.
    EXPECT_EQ(f.sent(), (std::vector<std::string>{"flush"}));
}

}  // namespace
}  // namespace halvern::app::log_route
