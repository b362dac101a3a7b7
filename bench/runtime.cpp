// Channel throughput across threads: items a second through one channel.
// Peers for the ratios: a plain mutex-and-condition-variable queue for OS
// threads, and Asio's own concurrent_channel for tasks.
//
// Datagram intake: datagrams a second taken from one UDP socket on
// 127.0.0.1, the way a peer task takes them (a reader task feeds a channel,
// the peer waits on it with a deadline at every turn), against a plain Asio
// async_receive_from loop on the same kind of socket in the same run.

#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/runtime/async.hpp"
#include "base/runtime/runtime.hpp"

namespace rt = halvern::base::rt;
namespace asio = boost::asio;

namespace {

constexpr int kItems = 200'000;

// The simplest bounded queue of OS threads, for comparison.
class PlainQueue {
public:
    explicit PlainQueue(std::size_t cap) : cap_(cap) {}
    void push(int v) {
        std::unique_lock lock(m_);
        not_full_.wait(lock, [&] { return q_.size() < cap_; });
        q_.push_back(v);
        not_empty_.notify_one();
    }
    int pop() {
        std::unique_lock lock(m_);
        not_empty_.wait(lock, [&] { return !q_.empty(); });
        int v = q_.front();
        q_.pop_front();
        not_full_.notify_one();
        return v;
    }

private:
    std::mutex m_;
    std::condition_variable not_full_, not_empty_;
    std::deque<int> q_;
    std::size_t cap_;
};

void BM_ThreadToThread(benchmark::State& state) {
    auto cap = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        auto [tx, rx] = rt::channel<int>(cap);
        std::thread producer([tx = std::move(tx)]() mutable {
            for (int i = 0; i < kItems; ++i) (void)tx.blocking_send(i);
        });
        long sum = 0;
        while (auto v = rx.blocking_recv()) sum += *v;
        producer.join();
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_ThreadToThread)->Arg(1)->Arg(64)->Arg(1024)->UseRealTime();

void BM_ThreadToThread_PlainQueue(benchmark::State& state) {
    auto cap = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        PlainQueue q(cap);
        std::thread producer([&] {
            for (int i = 0; i < kItems; ++i) q.push(i);
        });
        long sum = 0;
        for (int i = 0; i < kItems; ++i) sum += q.pop();
        producer.join();
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_ThreadToThread_PlainQueue)->Arg(1)->Arg(64)->Arg(1024)->UseRealTime();

rt::Awaitable<void> produce(rt::Sender<int> tx, int n) {
    for (int i = 0; i < n; ++i) (void)co_await tx.send(i);
}

rt::Awaitable<long> consume(rt::Receiver<int> rx) {
    long sum = 0;
    while (auto v = co_await rx.recv()) sum += *v;
    co_return sum;
}

void BM_TaskToTask(benchmark::State& state) {
    auto cap = static_cast<std::size_t>(state.range(0));
    rt::Runtime runtime(rt::RuntimeOptions{.workers = 2});
    for (auto _ : state) {
        auto [tx, rx] = rt::channel<int>(cap);
        auto sum = runtime.spawn("consumer", consume(std::move(rx)));
        runtime.spawn("producer", produce(std::move(tx), kItems));
        benchmark::DoNotOptimize(sum.blocking_join());
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_TaskToTask)->Arg(1)->Arg(64)->Arg(1024)->UseRealTime();

using AsioChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, int)>;

rt::Awaitable<void> asio_produce(std::shared_ptr<AsioChannel> ch, int n) {
    for (int i = 0; i < n; ++i) co_await ch->async_send(boost::system::error_code{}, i, asio::use_awaitable);
    ch->close();
}

rt::Awaitable<long> asio_consume(std::shared_ptr<AsioChannel> ch) {
    long sum = 0;
    for (;;) {
        auto [ec, v] = co_await ch->async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) break;
        sum += v;
    }
    co_return sum;
}

void BM_TaskToTask_AsioConcurrentChannel(benchmark::State& state) {
    auto cap = static_cast<std::size_t>(state.range(0));
    rt::Runtime runtime(rt::RuntimeOptions{.workers = 2});
    for (auto _ : state) {
        auto ch = std::make_shared<AsioChannel>(runtime.executor(), cap);
        auto sum = runtime.spawn("consumer", asio_consume(ch));
        runtime.spawn("producer", asio_produce(ch, kItems));
        benchmark::DoNotOptimize(sum.blocking_join());
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_TaskToTask_AsioConcurrentChannel)->Arg(1)->Arg(64)->Arg(1024)->UseRealTime();

void BM_ThreadsToTask(benchmark::State& state) {
    const int producers = static_cast<int>(state.range(0));
    rt::Runtime runtime(rt::RuntimeOptions{.workers = 2});
    for (auto _ : state) {
        auto [tx, rx] = rt::channel<int>(256);
        auto sum = runtime.spawn("consumer", consume(std::move(rx)));
        std::vector<std::thread> threads;
        for (int p = 0; p < producers; ++p) {
            threads.emplace_back([tx, n = kItems / producers]() mutable {
                for (int i = 0; i < n; ++i) (void)tx.blocking_send(i);
            });
        }
        { auto mine = std::move(tx); }
        for (auto& t : threads) t.join();
        benchmark::DoNotOptimize(sum.blocking_join());
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_ThreadsToTask)->Arg(1)->Arg(4)->UseRealTime();

// The bench thread queues a batch of datagrams on the socket with the clock
// paused, then lets the receiving side go and waits until it has taken the
// whole batch: what is timed is the receiving side's work per datagram (and
// one go and one end per batch), not the sender's or the kernel's wake-ups.
constexpr int kBatch = 128;
constexpr std::size_t kDatagram = 200;

using udp = asio::ip::udp;

// The start of each batch (one item per batch) and the count of datagrams
// taken, which the bench thread waits on.
struct Batches {
    explicit Batches(std::pair<rt::Sender<int>, rt::Receiver<int>> go_ends)
        : go(std::move(go_ends.first)), started(std::move(go_ends.second)) {}
    Batches() : Batches(rt::unbounded_channel<int>()) {}

    void taken_one() {
        if (++taken % kBatch != 0) return;
        std::lock_guard lock(m);
        cv.notify_one();
    }

    rt::Sender<int> go;
    rt::Receiver<int> started;
    std::atomic<long> taken{0};
    std::mutex m;
    std::condition_variable cv;
};

udp::socket bound_socket(const rt::Executor& executor) {
    udp::socket socket(executor, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    socket.set_option(asio::socket_base::receive_buffer_size(4 << 20));
    return socket;
}

template <class State>
void run_batches(State& state, Batches& batches, const udp::endpoint& to) {
    asio::io_context io;
    udp::socket out(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    std::array<std::uint8_t, kDatagram> payload{};
    long total = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 0; i < kBatch; ++i) out.send_to(asio::buffer(payload), to);
        state.ResumeTiming();
        (void)batches.go.try_send(1);
        total += kBatch;
        std::unique_lock lock(batches.m);
        batches.cv.wait(lock, [&] { return batches.taken.load() >= total; });
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

rt::Awaitable<void> asio_receive_loop(udp::socket& socket, Batches& batches) {
    std::array<std::uint8_t, 2048> buffer{};
    udp::endpoint from;
    while (co_await batches.started.recv()) {
        for (int i = 0; i < kBatch; ++i) {
            auto [ec, n] =
                co_await socket.async_receive_from(asio::buffer(buffer), from, asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            benchmark::DoNotOptimize(n);
            batches.taken_one();
        }
    }
}

// The argument: the runtime's worker threads.
void BM_DatagramIntake_AsioReceiveLoop(benchmark::State& state) {
    rt::Runtime runtime(rt::RuntimeOptions{.workers = static_cast<std::size_t>(state.range(0))});
    udp::socket socket = bound_socket(runtime.executor());
    Batches batches;
    auto loop = runtime.spawn("receive", asio_receive_loop(socket, batches));
    run_batches(state, batches, socket.local_endpoint());
    runtime.stop();
}
BENCHMARK(BM_DatagramIntake_AsioReceiveLoop)->Arg(1)->Arg(2)->UseRealTime();

// The reader receives into a ring of buffers and hands the peer the slot,
// the length and the source: a channel of small items, neither copies of the
// bytes nor allocations. With the channel's room below the ring's size, a
// slot is not filled again before the peer has dealt with it.
constexpr std::size_t kSlots = kBatch + 2;

struct Datagram {
    std::size_t slot = 0;
    std::size_t size = 0;
    udp::endpoint from;
};

using Slots = std::vector<std::array<std::uint8_t, 2048>>;

rt::Awaitable<void> read_datagrams(udp::socket& socket, Batches& batches, Slots& slots, rt::Sender<Datagram> out) {
    Datagram d;
    while (co_await batches.started.recv()) {
        for (int i = 0; i < kBatch; ++i) {
            d.slot = (d.slot + 1) % kSlots;
            auto [ec, n] = co_await socket.async_receive_from(asio::buffer(slots[d.slot]), d.from,
                                                              asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            d.size = n;
            if (!co_await out.send(d)) co_return;
        }
    }
}

// The peer's side: one wait with a deadline per turn, as its loop waits on
// the stack's next timeout.
rt::Awaitable<void> peer_turns(rt::Receiver<Datagram> in, Batches& batches, const Slots& slots) {
    using namespace std::chrono_literals;
    for (;;) {
        auto d = co_await in.recv(rt::system_timers().after(50ms));
        if (!d) {
            if (d.error() == rt::RecvError::timed_out) continue;
            co_return;
        }
        benchmark::DoNotOptimize(slots[d->slot][d->size - 1]);
        batches.taken_one();
    }
}

void BM_DatagramIntake_PeerTaskWithDeadline(benchmark::State& state) {
    rt::Runtime runtime(rt::RuntimeOptions{.workers = static_cast<std::size_t>(state.range(0))});
    udp::socket socket = bound_socket(runtime.executor());
    Batches batches;
    Slots slots(kSlots);
    auto [tx, rx] = rt::channel<Datagram>(kBatch);
    auto reader = runtime.spawn("read", read_datagrams(socket, batches, slots, std::move(tx)));
    auto peer = runtime.spawn("peer", peer_turns(std::move(rx), batches, slots));
    run_batches(state, batches, socket.local_endpoint());
    runtime.stop();
}
BENCHMARK(BM_DatagramIntake_PeerTaskWithDeadline)->Arg(1)->Arg(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
