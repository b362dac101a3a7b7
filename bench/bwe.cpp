// The send-side bandwidth estimator: one `bwe_update` with a feedback of 100
// packets (records registered, feedback built by the receive register and
// applied outside the timed part), and the wall time of one simulated minute
// of the scenario harness (a 2 -> 4 -> 1 Mbit/s bottleneck with feedback
// every 50 to 100 ms, probes and the timer step every 1 ms). No peer serves as
// a yardstick here: compare the update with the feedback interval it serves
// (50-100 ms) and the minute with real time.

#include <benchmark/benchmark.h>

#include <chrono>

#include "media/bwe/send_side_estimator.hpp"
#include "media/bwe/tests/scenario_harness.hpp"
#include "media/rtcp/twcc/recv_register.hpp"
#include "media/rtcp/twcc/send_register.hpp"

namespace {

using namespace std::chrono_literals;
using namespace pelago;

void BM_Bwe_Update100Packets(benchmark::State& state) {
    bwe::SendSideEstimator estimator = bwe::new_bandwidth_estimator(2'000'000);
    rtcp::TwccSendRegister send;
    rtcp::TwccRecvRegister recv(500);
    const Instant t0 = Instant{} + std::chrono::hours(1);
    rtcp::TwccSeq seq = 0;
    Duration at{};
    for (auto _ : state) {
        // 100 packets of 1,200 bytes, 1 ms apart, 20 to 23 ms on the way.
        for (int i = 0; i < 100; ++i) {
            const Instant sent = t0 + at;
            rtcp::register_twcc_seq(send, {seq, std::nullopt}, sent, 1200);
            rtcp::record_twcc_arrival(recv, static_cast<std::uint16_t>(seq),
                                      sent + 20ms + std::chrono::microseconds((seq * 7919) % 3000));
            ++seq;
            at += 1ms;
        }
        const auto fb = rtcp::build_twcc_report(recv, 1200, t0 + at + 30ms);
        if (!fb) {
            state.SkipWithError("no feedback built");
            break;
        }
        const auto range = rtcp::apply_twcc_report(send, *fb, t0 + at + 40ms);
        if (!range || range->last - range->first != 99) {
            state.SkipWithError("the feedback did not cover 100 packets");
            break;
        }
        const auto start = std::chrono::steady_clock::now();
        estimator.bwe_update(send, *range, t0 + at + 40ms);
        const auto stop = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(estimator.current_estimate());
        state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Bwe_ScenarioMinute(benchmark::State& state) {
    for (auto _ : state) {
        bwe::testing::Bottleneck link;
        link.capacity = {{0s, 2'000'000}, {20s, 4'000'000}, {40s, 1'000'000}};
        bwe::testing::Scenario s({}, link);
        s.run_until(60s);
        benchmark::DoNotOptimize(s.target());
        state.counters["feedbacks"] = static_cast<double>(s.feedbacks());
        state.counters["packets"] = static_cast<double>(s.packets_sent());
    }
    state.SetLabel("one simulated minute");
}

}  // namespace

BENCHMARK(BM_Bwe_Update100Packets)->UseManualTime();
BENCHMARK(BM_Bwe_ScenarioMinute)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
