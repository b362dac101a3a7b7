// Waiting allocates nothing once a task has waited before: a task that waits
// per datagram or per deadline must not go to the heap each time. Counted
// with a replaced global operator new, per thread.

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "base/runtime/async.hpp"
#include "base/runtime/manual_runtime.hpp"
#include "base/runtime/runtime.hpp"

namespace {
thread_local std::size_t t_allocations = 0;
std::atomic<std::size_t> g_allocations{0};
}  // namespace

void* operator new(std::size_t size) {
    ++t_allocations;
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, std::align_val_t align) {
    ++t_allocations;
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    auto a = static_cast<std::size_t>(align);
    if (void* p = std::aligned_alloc(a, (size + a - 1) / a * a)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    ++t_allocations;
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new[](std::size_t size, std::align_val_t align) { return operator new(size, align); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace halvern::base::rt {
namespace {

using namespace std::chrono_literals;

constexpr int kWarmUp = 100;
constexpr int kTurns = 1000;

// One way of waiting for the next item; none when the channel ended.
using Wait = std::function<Awaitable<std::optional<int>>(Receiver<int>&)>;

Awaitable<std::optional<int>> recv_with_deadline(Receiver<int>& rx) {
    auto r = co_await rx.recv(system_timers().after(1h));
    if (!r) co_return std::nullopt;
    co_return *r;
}

Awaitable<std::optional<int>> recv_plain(Receiver<int>& rx) { co_return co_await rx.recv(); }

struct Late {};
using Input = std::variant<std::optional<int>, Late>;

Awaitable<std::optional<int>> select_with_deadline(Receiver<int>& rx) {
    Input in = co_await select<Input>(on(rx, [](std::optional<int> v) { return Input{v}; }),
                                      on(system_timers().after(1h), [](Instant) { return Input{Late{}}; }));
    if (auto* v = std::get_if<std::optional<int>>(&in)) co_return *v;
    co_return std::nullopt;
}

// Both sides of a ping-pong park at every turn, so every turn is one park
// per side and one wake-up per side.
Awaitable<void> serve(Receiver<int> ping, Sender<int> pong, Wait wait) {
    while (auto v = co_await wait(ping)) (void)pong.try_send(*v);
}

// Counts the allocations of the turns after the warm-up: on the calling
// thread, or (`everywhere`) on every thread.
Awaitable<std::size_t> drive(Sender<int> ping, Receiver<int> pong, Wait wait, bool everywhere = false) {
    auto count = [everywhere] { return everywhere ? g_allocations.load() : t_allocations; };
    std::size_t before = 0;
    for (int turn = 0; turn < kWarmUp + kTurns; ++turn) {
        if (turn == kWarmUp) before = count();
        (void)ping.try_send(turn);
        if (!co_await wait(pong)) break;
    }
    co_return count() - before;
}

TEST(RuntimeAllocations, AWaitThatParksAllocatesNothingOnceWarm) {
    const std::pair<std::string, Wait> waits[] = {
        {"recv with a deadline", recv_with_deadline},
        {"recv", recv_plain},
        {"select with a deadline branch", select_with_deadline},
    };
    for (const auto& [name, wait] : waits) {
        SCOPED_TRACE(name);
        ManualRuntime sim;
        auto [ping_tx, ping_rx] = channel<int>(1);
        auto [pong_tx, pong_rx] = channel<int>(1);
        sim.spawn("serve", serve(std::move(ping_rx), std::move(pong_tx), wait));
        auto allocated = sim.spawn("drive", drive(std::move(ping_tx), std::move(pong_rx), wait));
        sim.run_until_idle();
        auto end = allocated.try_join();
        ASSERT_TRUE(end && *end);
        EXPECT_EQ(**end, 0u);
    }
}

// On the runtime's own workers, where a finished wait leaves its timer
// pending for the next one; the test's thread only waits for the end.
TEST(RuntimeAllocations, AWaitWithADeadlineOnTheRuntimeAllocatesNothingOnceWarm) {
    Runtime runtime(RuntimeOptions{.workers = 1, .blocking_idle = 0});  // no other thread at work
    auto [ping_tx, ping_rx] = channel<int>(1);
    auto [pong_tx, pong_rx] = channel<int>(1);
    runtime.spawn("serve", serve(std::move(ping_rx), std::move(pong_tx), recv_with_deadline));
    auto allocated = runtime.spawn("drive", drive(std::move(ping_tx), std::move(pong_rx), recv_with_deadline, true));
    auto end = allocated.blocking_join();
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, 0u);
}

TEST(RuntimeAllocations, AThreadThatWaitsWithADeadlineAllocatesNothingOnceWarm) {
    auto [tx, rx] = channel<int>(1);
    std::thread producer([tx = std::move(tx)]() mutable {
        for (int i = 0; i < kWarmUp + kTurns; ++i) (void)tx.blocking_send(i);
    });
    std::size_t before = 0;
    for (int turn = 0; turn < kWarmUp + kTurns; ++turn) {
        if (turn == kWarmUp) before = t_allocations;
        ASSERT_TRUE(rx.blocking_recv(system_timers().after(1h)));
    }
    EXPECT_EQ(t_allocations - before, 0u);
    producer.join();
}

}  // namespace
}  // namespace halvern::base::rt
