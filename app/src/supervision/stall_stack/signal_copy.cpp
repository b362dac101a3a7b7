#include "app/src/supervision/stall_stack/signal_copy.hpp"

#include <pthread.h>
#include <semaphore.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "platform/thread_signal.hpp"

namespace halvern::app::stall_stack {

namespace {

enum State : int { kIdle = 0, kArmed = 1, kCopying = 2, kDone = 3 };

// Touched by the handler: atomics and plain words set before it is armed.
std::atomic<int> g_state{kIdle};
std::atomic<CaptureBuffers*> g_buffers{nullptr};
std::atomic<pid_t> g_thread{0};
std::atomic<std::uintptr_t> g_stack_end{0};
sem_t g_copied;

constexpr int kSignalOffset = 5;

// The stack is read as it lies, the redzones of a sanitised build included,
// so the sanitiser must not check this read; the volatile loads keep the
// compiler from turning the loop back into a checked memcpy.
[[gnu::no_sanitize_address]] void copy_stack(std::uint8_t* out, std::uintptr_t from, std::size_t n) {
    const auto* in = reinterpret_cast<const volatile std::uint8_t*>(from);
    for (std::size_t i = 0; i < n; ++i) out[i] = in[i];
}

void on_capture_signal(const platform::InterruptedAt& at) {
    int expected = kArmed;
    if (!g_state.compare_exchange_strong(expected, kCopying)) return;
    CaptureBuffers* b = g_buffers.load();
    const std::uintptr_t rsp = at.stack;
    b->rip = at.instruction;
    b->rsp = rsp;
    const std::uintptr_t end = g_stack_end.load();
    std::size_t n = 0;
    if (rsp < end) n = static_cast<std::size_t>(std::min<std::uintptr_t>(end - rsp, kStackBytes));
    copy_stack(b->stack.data(), rsp, n);
    b->copied = n;
    g_state.store(kDone);
    sem_post(&g_copied);
}

timespec deadline_after(std::chrono::milliseconds limit) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    const auto ns = static_cast<long long>(ts.tv_nsec) + limit.count() * 1'000'000LL;
    ts.tv_sec += static_cast<time_t>(ns / 1'000'000'000LL);
    ts.tv_nsec = static_cast<long>(ns % 1'000'000'000LL);
    return ts;
}

}  // namespace

int capture_signal() { return platform::realtime_signal(kSignalOffset); }

pid_t noted_main_thread() { return g_thread.load(); }

void note_main_thread() {
    static bool installed = [] {
        sem_init(&g_copied, 0, 0);
        if (auto handled = platform::handle_thread_signal(capture_signal(), on_capture_signal); !handled) {
            HLOG_WARN("halvern_app_lib::system",
                      fmt::format("stall watch: the stack signal's handler not installed: {}", handled.error()));
            return false;
        }
        return true;
    }();
    if (!installed) return;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
    void* low = nullptr;
    std::size_t size = 0;
    if (pthread_attr_getstack(&attr, &low, &size) == 0) {
        g_stack_end.store(reinterpret_cast<std::uintptr_t>(low) + size);
        g_thread.store(static_cast<pid_t>(::gettid()));
    }
    pthread_attr_destroy(&attr);
}

base::Result<SignalCopy> copy_by_signal(pid_t thread, CaptureBuffers& buffers, std::chrono::milliseconds limit) {
    if (thread != g_thread.load() || g_stack_end.load() == 0) {
        return std::unexpected(base::Error(fmt::format("thread {} not opened: its stack's end was not noted", thread)));
    }
    // A capture that gave up long ago may still have left its post.
    while (sem_trywait(&g_copied) == 0) {
    }
    buffers.copied = 0;
    g_buffers.store(&buffers);
    g_state.store(kArmed);
    const auto t1 = std::chrono::steady_clock::now();
    if (auto sent = platform::signal_thread(static_cast<std::uint32_t>(thread), capture_signal()); !sent) {
        const int err = sent.error();
        g_state.store(kIdle);
        if (err == ESRCH) {
            return std::unexpected(base::Error(fmt::format("thread {} not opened: {}", thread, std::strerror(err))));
        }
        return std::unexpected(base::Error(fmt::format("not suspended: {}", std::strerror(err))));
    }
    const timespec until = deadline_after(limit);
    int waited = 0;
    while ((waited = sem_timedwait(&g_copied, &until)) != 0 && errno == EINTR) {
    }
    if (waited != 0) {
        int expected = kArmed;
        if (g_state.compare_exchange_strong(expected, kIdle)) {
            return std::unexpected(base::Error(fmt::format(
                "its handler did not run within {} ms (the signal blocked or the thread not scheduled)",
                limit.count())));
        }
        // The handler is copying right now; it posts as soon as it is done.
        while (sem_wait(&g_copied) != 0 && errno == EINTR) {
        }
    }
    const auto t2 = std::chrono::steady_clock::now();
    g_state.store(kIdle);
    return SignalCopy{std::chrono::duration_cast<std::chrono::microseconds>(t2 - t1)};
}

}  // namespace halvern::app::stall_stack
