// The link shaper's added latency with no impairment: datagrams sent at
// 10,000 a second through a peer socket behind the shaper, against the
// plain peer socket in the same run, measured at a plain receiver on
// 127.0.0.1. Counters: p50 and p99 one-way latency in microseconds.
// Aim: the shaped p99 under 100 µs above the plain one.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log/log.hpp"
#include "base/runtime/async.hpp"
#include "base/runtime/runtime.hpp"
#include "transport/socket/peer_socket.hpp"

namespace rt = halvern::base::rt;
namespace asio = boost::asio;
using namespace halvern::transport;
using Clock = std::chrono::steady_clock;

namespace {

// At one datagram every 100 µs, 5,000 of them make half a second of sending.
constexpr int kDatagrams = 5000;

udp::SocketAddr loopback(std::uint16_t port) { return {pelago::ice::IpAddr::v4(127, 0, 0, 1), port}; }

// Latencies in microseconds of every datagram the receiver got.
std::vector<double> run_once(rt::Runtime& runtime, std::shared_ptr<shaper::LinkShaper> handle) {
    // The port in `a` starts at zero, so the kernel picks a free one at the bind; getsockname then
    // writes it back into `a`, and `far` is built from that. The socket is bound before the sender
    // starts, so early datagrams wait in its buffer.
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    // This timeout is what ends the receiver: after 300 ms with nothing arriving, recv returns -1
    // and the loop stops. Any pause in the stream, the wait for the first datagram included, has
    // to stay shorter than that.
    timeval tv{0, 300'000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const auto far = loopback(ntohs(a.sin_port));

    std::vector<double> latencies;
    latencies.reserve(kDatagrams);
    // Only this thread touches `latencies` until the join below.
    std::thread receiver([&] {
        std::uint8_t buf[2048];
        while (::recv(fd, buf, sizeof buf, 0) > 0) {
            std::int64_t sent = 0;
            std::memcpy(&sent, buf, sizeof sent);
            const auto now = Clock::now().time_since_epoch().count();
            // Both stamps come from the same steady clock in one process, so their difference is
            // the one-way time. With nanosecond ticks, a difference of 45,000 becomes 45.0 µs.
            latencies.push_back(static_cast<double>(now - sent) / 1000.0);
        }
    });

    // The coroutine reaches its captures through this closure, so the closure has to outlive it;
    // the blocking join keeps both in scope until the coroutine is done.
    auto sender = [&]() -> rt::Awaitable<void> {
        auto bound = udp::UdpSocket::bind(runtime.executor(), loopback(0));
        auto peer = socket::make_peer_socket(std::move(*bound), handle);
        std::vector<std::uint8_t> payload(1200);
        asio::steady_timer pace(co_await asio::this_coro::executor);
        auto next = Clock::now();
        for (int i = 0; i < kDatagrams; ++i) {
            const std::int64_t stamp = Clock::now().time_since_epoch().count();
            std::memcpy(payload.data(), &stamp, sizeof stamp);
            (void)co_await peer->send_to(payload, far);
            // The deadline advances from the previous deadline, not from the present time, so a
            // late wake-up does not lower the average rate: the next waits are shorter until the
            // schedule is met again.
            next += std::chrono::microseconds(100);
            pace.expires_at(next);
            co_await pace.async_wait(asio::use_awaitable);
        }
        // Let the last ones through before the peer socket goes.
        pace.expires_after(std::chrono::milliseconds(20));
        co_await pace.async_wait(asio::use_awaitable);
    };
    (void)runtime.spawn("bench-sender", sender()).blocking_join();
    // The join comes before the close and the return, since the thread still reads `fd` and
    // appends to `latencies` until its timeout.
    receiver.join();
    ::close(fd);
    return latencies;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    // The index is rounded down with no interpolation: for 5,000 samples and p = 0.99, 0.99 * 4999
    // = 4949.01 picks element 4949. The vector is taken by value, so sorting leaves the caller's
    // order alone.
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void BM_PeerSocketLatency(benchmark::State& state) {
    halvern::log::set_filter(halvern::log::Filter{halvern::log::Level::Warn});
    rt::Runtime runtime({.workers = 2});
    const bool shaped = state.range(0) != 0;
    std::vector<double> all;
    for (auto _ : state) {
        // A null handle gives the plain case; everything else on the path is the same code.
        auto handle = shaped ? std::make_shared<shaper::LinkShaper>() : nullptr;
        auto latencies = run_once(runtime, handle);
        all.insert(all.end(), latencies.begin(), latencies.end());
    }
    state.counters["p50_us"] = percentile(all, 0.50);
    state.counters["p99_us"] = percentile(all, 0.99);
    // Lost datagrams leave no sample, so the percentiles cover only what arrived; compare this
    // count with 5,000 before trusting them.
    state.counters["received"] = static_cast<double>(all.size());
    state.SetLabel(shaped ? "shaped" : "plain");
}
BENCHMARK(BM_PeerSocketLatency)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
