// Channel throughput across threads: items a second through one channel.
// Peers for the ratios: a plain mutex-and-condition-variable queue for OS
// threads, and Asio's own concurrent_channel for tasks.

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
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

}  // namespace

BENCHMARK_MAIN();
