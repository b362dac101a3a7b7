/*
 * Checks the pieces that let blocking code live beside the task runtime: blocking calls made from
 * a worker, finding the runtime one is on, a mutex that remembers a holder's failure, and starting
 * threads with a chosen name and stack. Tests that cross threads hand their results back through a
 * promise and wait on its future with a ten-second limit, so a result that does not arrive fails
 * an assertion.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>

#include "base/poison_mutex.hpp"
#include "base/runtime/async.hpp"
#include "base/runtime/in_place.hpp"
#include "base/runtime/manual_runtime.hpp"
#include "base/runtime/runtime.hpp"
#include "base/thread.hpp"
#include "base/thread_stack.hpp"

namespace halvern::base::rt {
namespace {

using namespace std::chrono_literals;

// With one worker, a call that blocks until another task runs would hang the
// runtime for good unless the worker's other work moves to a spare.
TEST(BlockInPlace, KeepsTheRuntimesOtherTasksRunningWhileACallBlocks) {
    Runtime runtime(RuntimeOptions{.workers = 1});
    std::promise<void> released;
    auto gate = released.get_future().share();
    std::promise<bool> blocked_ok;
    auto outcome = blocked_ok.get_future();
    // The lambda captures nothing and takes its state as parameters: the closure is a temporary
    // that dies with this statement, while the coroutine frame, which holds the parameters, lives
    // on in the task.
    auto blocker = runtime.spawn("blocker", [](std::shared_future<void> gate, std::promise<bool> done) -> Awaitable<void> {
        bool on_worker = on_runtime_worker();
        block_in_place([&] { (void)gate.wait_for(10s); });
        // The zero wait looks at the gate once more: if the blocking call merely ran out its ten
        // seconds, the gate is not ready and the answer is false.
        done.set_value(on_worker && gate.wait_for(0s) == std::future_status::ready);
        co_return;
    }(gate, std::move(blocked_ok)));
    auto opener = runtime.spawn("opener", [](std::promise<void> release) -> Awaitable<void> {
        // The pause lets blocker enter its wait first, so that opener has to be resumed while the
        // only worker is held up.
        co_await sleep_for(10ms);
        release.set_value();
    }(std::move(released)));
    ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(outcome.get());
}

TEST(BlockInPlace, OffTheRuntimeIsAPlainCallWithItsValue) {
    EXPECT_FALSE(on_runtime_worker());
    EXPECT_EQ(block_in_place([] { return 42; }), 42);
    EXPECT_THROW(block_in_place([] { throw std::runtime_error("x"); }), std::runtime_error);
}

TEST(RuntimeHere, NamesTheRuntimeThatRunsTheCallersTasks) {
    EXPECT_FALSE(runtime_here().has_value());
    ManualRuntime sim;
    auto task = sim.spawn("asks", []() -> Awaitable<bool> {
        auto here = runtime_here();
        co_return here.has_value() && here->timers != nullptr;
    }());
    sim.run_until_idle();
    auto seen = task.try_join();
    // The outer optional says whether the task has ended, the result inside it whether it ended
    // well; the third star below reads the bool itself.
    ASSERT_TRUE(seen && *seen);
    EXPECT_TRUE(**seen);
    // Asked again after the simulated run, to show that running tasks leaves no current runtime
    // behind on this thread.
    EXPECT_FALSE(runtime_here().has_value());

    Runtime runtime(RuntimeOptions{.workers = 1});
    auto on_worker = runtime.spawn("asks", []() -> Awaitable<bool> {
        auto here = runtime_here();
        co_return here.has_value() && here->timers == &system_timers();
    }());
    auto answer = on_worker.blocking_join();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(*answer);
}

TEST(PoisonMutex, AHolderLeavingByAnExceptionPoisonsItForTheNext) {
    PoisonMutex<int> value(1);
    {
        auto held = value.lock();
        EXPECT_FALSE(held.poisoned());
        *held = 2;
    }
    EXPECT_FALSE(value.is_poisoned());
    try {
        auto held = value.lock();
        *held = 3;
        throw std::runtime_error("half way");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(value.is_poisoned());
    {
        auto held = value.lock();
        EXPECT_TRUE(held.poisoned());
        // Poisoning neither refuses the lock nor rolls the value back: the 3 written before the
        // throw is there for the next holder to judge.
        EXPECT_EQ(*held, 3);
        held.clear_poison();
    }
    EXPECT_FALSE(value.is_poisoned());
    // A lock taken and left normally while another exception unwinds is no poisoning.
    try {
        struct Taker {
            PoisonMutex<int>& m;
            ~Taker() { (void)m.lock(); }
        } taker{value};
        throw std::runtime_error("elsewhere");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(value.is_poisoned());
}

TEST(ThreadStarter, GivesTheThreadItsNameAndTheStackAsked) {
    std::promise<std::pair<std::string, std::size_t>> seen;
    auto got = seen.get_future();
    auto start = detached_thread_starter(kDefaultThreadStack);
    ASSERT_TRUE(start("hlv-input-open", [&seen] {
        pthread_attr_t attr;
        std::size_t size = 0;
        // If the attributes cannot be read, size stays 0 and the check at the end fails instead of
        // passing unnoticed.
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            (void)pthread_attr_getstacksize(&attr, &size);
            pthread_attr_destroy(&attr);
        }
        seen.set_value({current_thread_name(), size});
    }));
    ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
    auto [name, size] = got.get();
    EXPECT_EQ(name, "hlv-input-open");
    // The system may round a stack up, so the size is compared as a lower bound.
    EXPECT_GE(size, kDefaultThreadStack);
}

TEST(ThreadStarter, TheSpawnedThreadsStackComesFromItsSettingOrIsTwoMebibytes) {
    EXPECT_EQ(spawned_thread_stack_bytes(nullptr), std::size_t{2097152});
    EXPECT_EQ(spawned_thread_stack_bytes(""), std::size_t{2097152});
    EXPECT_EQ(spawned_thread_stack_bytes("8388608"), std::size_t{8388608});
    // The whole text must be digits that make a positive number: zero, a sign, a unit and a space
    // on either side each give the default.
    for (const char* bad : {"0", "-1", "2M", " 4096", "4096 "}) {
        EXPECT_EQ(spawned_thread_stack_bytes(bad), std::size_t{2097152}) << bad;
    }
}

}  // namespace
}  // namespace halvern::base::rt
