// The input burst meter at the rate a viewer's input reaches it: about
// 4000 events a second, in bursts of eight 100 µs apart, with the window
// taken every 10 s as the input summary does.
#include <benchmark/benchmark.h>

#include "core/state/records/input_burst_meter.hpp"

namespace {

using halvern::core::records::InputBurstMeter;
using namespace std::chrono_literals;

void BM_RecordInputArrival(benchmark::State& state) {
    InputBurstMeter meter;
    halvern::base::Instant t{};
    std::uint64_t n = 0;
    for (auto _ : state) {
        // Eight events 100 µs apart, then a pause: 4000 events a second.
        t += (n % 8 == 0) ? 1300us : 100us;
        meter.record_input_arrival(t);
        if (++n % 40000 == 0) benchmark::DoNotOptimize(meter.take_burst_window());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_RecordInputArrival);

}  // namespace

BENCHMARK_MAIN();
