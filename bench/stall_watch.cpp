// What the stall watch costs the watched.
//
// Handlers through the runtime: trivial handlers posted to the runtime's
// executor, each publishing its worker's counters, against the same
// runtime with the counters off, in the same run (aim: at most 1.1 times
// the time).
//
// The main thread's hold for its stack: the time from the signal to the
// handler's post for a full 64 KiB copy (`hold_us`; aim: under 100 µs),
// taken on a thread hung in a read as the stall watch takes it.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

#include <boost/asio/post.hpp>

#include "app/src/supervision/stall_stack/signal_copy.hpp"
#include "base/runtime/runtime.hpp"

namespace rt = halvern::base::rt;
namespace asio = boost::asio;
namespace stack = halvern::app::stall_stack;

namespace {

constexpr int kHandlers = 100'000;

void post_trivial(benchmark::State& state, bool counters) {
    rt::Runtime runtime{rt::RuntimeOptions{.workers = 2, .worker_counters = counters}};
    auto executor = runtime.executor();
    for (auto _ : state) {
        std::atomic<int> left{kHandlers};
        std::atomic<bool> done{false};
        for (int i = 0; i < kHandlers; ++i) {
            asio::post(executor, [&] {
                if (left.fetch_sub(1, std::memory_order_acq_rel) == 1) done.store(true, std::memory_order_release);
            });
        }
        while (!done.load(std::memory_order_acquire)) std::this_thread::yield();
    }
    state.SetItemsProcessed(state.iterations() * kHandlers);
}

void BM_TrivialHandlers_WorkerCounters(benchmark::State& state) { post_trivial(state, true); }
BENCHMARK(BM_TrivialHandlers_WorkerCounters)->UseRealTime();

void BM_TrivialHandlers_NoCounters(benchmark::State& state) { post_trivial(state, false); }
BENCHMARK(BM_TrivialHandlers_NoCounters)->UseRealTime();

__attribute__((noinline)) void hang_in_read(int fd) {
    char byte = 0;
    while (::read(fd, &byte, 1) < 0) {
    }
}

// Deep enough below its stack's end for the whole 64 KiB to be copied.
__attribute__((noinline)) void hang_deep(int fd) {
    volatile char pad[80 * 1024];
    pad[0] = 1;
    pad[sizeof pad - 1] = pad[0];
    hang_in_read(fd);
    asm volatile("" ::: "memory");  // no tail call: the frame stays below the read
}

void BM_StackCopyHold(benchmark::State& state) {
    int fds[2];
    if (::pipe(fds) != 0) {
        state.SkipWithError("no pipe");
        return;
    }
    std::atomic<pid_t> tid{0};
    std::thread hung([&] {
        stack::note_main_thread();
        tid = static_cast<pid_t>(::gettid());
        hang_deep(fds[0]);
    });
    while (tid.load() == 0) std::this_thread::yield();
    auto buffers = std::make_unique<stack::CaptureBuffers>();
    double hold_us = 0;
    std::size_t copied = 0;
    for (auto _ : state) {
        auto got = stack::copy_by_signal(tid.load(), *buffers, std::chrono::milliseconds(1000));
        if (!got) {
            state.SkipWithError(got.error().display().c_str());
            break;
        }
        hold_us += static_cast<double>(got->signal_to_post.count());
        copied = buffers->copied;
    }
    (void)!::write(fds[1], "x", 1);
    hung.join();
    ::close(fds[0]);
    ::close(fds[1]);
    state.counters["hold_us"] = benchmark::Counter(hold_us / static_cast<double>(state.iterations()));
    state.counters["copied_bytes"] = benchmark::Counter(static_cast<double>(copied));
}
BENCHMARK(BM_StackCopyHold)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
