// The emulated link's cost per datagram: one `link_admit` and the
// `link_poll_due` that hands it back, on a link as the shaper builds it
// (a rate, 5 % loss after the bottleneck, 50 ms delay, a 200 ms queue), then
// with burst loss and jitter, then on a trace, each with about a hundred
// datagrams in flight. Aim: under 200 ns.

#include <benchmark/benchmark.h>

#include <cstddef>

#include "base/log/log.hpp"
#include "netem/link.hpp"

namespace netem = halvern::netem;

namespace {

struct Datagram {
    struct Payload {
        std::size_t length = 0;
        [[nodiscard]] std::size_t size() const { return length; }
    } payload;
};

void run(benchmark::State& state, netem::LinkConfig config) {
    halvern::log::set_filter(halvern::log::Filter{});
    auto link = *netem::configure_link<Datagram>("egress", std::move(config), netem::splitmix64_state(1));
    netem::set_link_mode(link);
    // 1200-byte datagrams every 0.48 ms fill 20 Mbit/s; 50 ms of delay
    // keeps about a hundred in flight, and the clock runs on so that each
    // admission meets about one due datagram.
    const auto step = netem::Duration::from_nanos(480'000);
    netem::Duration now;
    for (auto _ : state) {
        netem::link_admit(link, now, Datagram{{1172}});
        auto due = netem::link_poll_due(link, now);
        benchmark::DoNotOptimize(due);
        now = netem::saturating_add(now, step);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_LinkAdmitPollRate(benchmark::State& state) {
    run(state, {.loss = netem::loss::Bernoulli{0.05},
                .capacity = netem::capacity::Rate{20'000},
                .delay = netem::Duration::from_millis(50),
                .queue = netem::queue::Delay{netem::Duration::from_millis(200)},
                .overhead_bytes = 28});
}
BENCHMARK(BM_LinkAdmitPollRate);

void BM_LinkAdmitPollJitterBurst(benchmark::State& state) {
    run(state, {.loss = netem::loss::GilbertElliott{0.01, 0.3, 0.01, 0.5},
                .capacity = netem::capacity::Rate{20'000},
                .delay = netem::Duration::from_millis(50),
                .jitter = netem::Duration::from_millis(10),
                .queue = netem::queue::Bytes{256 * 1024},
                .overhead_bytes = 28});
}
BENCHMARK(BM_LinkAdmitPollJitterBurst);

void BM_LinkAdmitPollTrace(benchmark::State& state) {
    std::vector<std::uint64_t> opportunities;
    for (std::uint64_t ms = 1; ms <= 100; ++ms) opportunities.push_back(ms);
    run(state, {.capacity = netem::capacity::Trace{std::move(opportunities), 3000},
                .delay = netem::Duration::from_millis(50),
                .overhead_bytes = 28});
}
BENCHMARK(BM_LinkAdmitPollTrace);

}  // namespace

BENCHMARK_MAIN();
