// The exit's bounded wait for the session teardowns still running.

#include <gtest/gtest.h>

#include "core/orchestrator/agent/exit.hpp"
#include "core/orchestrator/agent/tests/agent_fixture.hpp"

namespace halvern::core::agent::testing {
namespace {

using namespace std::chrono_literals;

class ExitWait : public AgentFixture {
protected:
    std::shared_ptr<std::atomic<bool>> job(std::string session, std::string what, std::string why = "-") {
        TeardownEntry entry{JobInfo{std::move(session), std::move(what), std::move(why)}};
        auto flag = entry.done;
        std::lock_guard lock(agent->running_teardowns->mutex);
        agent->running_teardowns->entries.push_back(std::move(entry));
        return flag;
    }
    std::optional<std::size_t> left;
    base::rt::Awaitable<void> waiting(base::Duration budget) {
        left = co_await wait_teardowns_before_exit(budget, *agent);
    }
    base::rt::JoinHandle<void> wait(base::Duration budget) { return sim.spawn("exit-wait", waiting(budget)); }
};

TEST_F(ExitWait, NothingRunningReturnsAtOnce) {
    job("s1", "input-end")->store(true);
    auto task = wait(100ms);
    sim.run_until_idle();
    EXPECT_EQ(left, 0u);
    EXPECT_EQ(logs->count("exit: no session teardown still running"), 1u);
    EXPECT_TRUE(agent->running_teardowns->entries.empty());
}

TEST_F(ExitWait, AHangingJobHoldsTheWaitOnlyToItsDeadline) {
    struct Row {
        const char* name;
        base::Duration budget;
        bool first_finishes_at_30ms;
        std::size_t left;
        const char* jobs;
    };
    const Row rows[] = {
        {"the first hangs, the second done early", 100ms, false, 1, "[capture-stop (s1)]"},
        {"both finish in time", 100ms, true, 0, nullptr},
        {"a budget of 0 waits for nothing", 0ms, true, 2, "[capture-stop (s1), release-all (device_blocked)]"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        build();
        logs->clear();
        auto first = job("s1", "capture-stop");
        auto second = job("-", "release-all", "device_blocked");
        left.reset();
        auto task = wait(row.budget);
        sim.run_until_idle();
        if (row.budget > 0ms) {
            second->store(true);
            sim.advance(30ms);
            if (row.first_finishes_at_30ms) first->store(true);
            sim.advance(100ms);
        }
        sim.run_until_idle();
        ASSERT_TRUE(left.has_value());
        EXPECT_EQ(*left, row.left);
        auto warned = logs->find(log::Level::Warn,
                                 "exit: session teardowns still running (stuck on the driver or a capture thread); the "
                                 "exit goes ahead without them");
        if (row.jobs) {
            ASSERT_EQ(warned.size(), 1u);
            EXPECT_EQ(warned[0].field_text("jobs"), row.jobs);
            EXPECT_EQ(warned[0].field_text("count"), "2");
        } else {
            EXPECT_TRUE(warned.empty());
            EXPECT_EQ(logs->count("exit: every session teardown finished before the goodbye"), 1u);
        }
        // The jobs left the list whatever became of them.
        EXPECT_TRUE(agent->running_teardowns->entries.empty());
    }
}

}  // namespace
}  // namespace halvern::core::agent::testing
