#include "platform/thread_signal.hpp"

#include <gtest/gtest.h>

#include "base/testing/eventually.hpp"

#include <semaphore.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

namespace halvern::platform {
namespace {

std::atomic<pid_t> g_ran_on{0};
std::atomic<std::uintptr_t> g_stack{0};
std::atomic<std::uintptr_t> g_instruction{0};
sem_t g_ran;

void note(const InterruptedAt& at) {
    g_ran_on.store(::gettid());
    g_stack.store(at.stack);
    g_instruction.store(at.instruction);
    sem_post(&g_ran);
}

TEST(ThreadSignal, TheHandlerRunsOnTheSignalledThreadAndSeesItsStack) {
    ASSERT_EQ(sem_init(&g_ran, 0, 0), 0);
    const int signal = realtime_signal(6);
    auto handled = handle_thread_signal(signal, note);
    ASSERT_TRUE(handled) << handled.error();

    std::atomic<pid_t> target{0};
    std::atomic<std::uintptr_t> near{0};
    std::atomic<bool> stop{false};
    std::thread waiting([&] {
        int local = 0;
        near.store(reinterpret_cast<std::uintptr_t>(&local));
        target.store(::gettid());
        while (!stop.load()) std::this_thread::yield();
    });
    while (target.load() == 0) std::this_thread::yield();
    auto sent = signal_thread(static_cast<std::uint32_t>(target.load()), signal);
    ASSERT_TRUE(sent) << sent.error();
    while (sem_wait(&g_ran) != 0 && errno == EINTR) {
    }
    stop.store(true);
    waiting.join();

    EXPECT_EQ(g_ran_on.load(), target.load());
    EXPECT_NE(g_instruction.load(), 0u);
    // The handler ran on the thread's own stack, below where it was.
    EXPECT_LT(g_stack.load(), near.load());
    EXPECT_GT(g_stack.load(), near.load() - (std::uintptr_t{1} << 20));
    sem_destroy(&g_ran);
}

TEST(ThreadSignal, AThreadThatHasEndedIsNoThreadToSignal) {
    std::atomic<pid_t> ended{0};
    std::thread([&] { ended.store(::gettid()); }).join();
    // A join returns once the thread has let go of its stack; the kernel
    // may take a moment more to release the task, which until then still
    // takes a signal.
    const std::string task = "/proc/self/task/" + std::to_string(ended.load());
    ASSERT_TRUE(base::testing::eventually([&] { return !std::filesystem::exists(task); }, std::chrono::seconds(30)));
    auto sent = signal_thread(static_cast<std::uint32_t>(ended.load()), realtime_signal(6));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), ESRCH);
}

TEST(ThreadSignal, ASignalOutOfRangeIsRefused) {
    EXPECT_FALSE(handle_thread_signal(0, note));
    EXPECT_FALSE(handle_thread_signal(4096, note));
}

}  // namespace
}  // namespace halvern::platform
