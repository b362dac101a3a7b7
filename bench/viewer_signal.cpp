// Handing a viewer's signal to a session's peer queue: the orchestrator's
// counted, logged send beside a bare try_send on the same channel, on a
// queue with room (each send taken again at once) and on a full one.

#include <benchmark/benchmark.h>

#include "transport/webrtc/viewer_signal.hpp"

namespace {

using halvern::transport::webrtc::ViewerSignal;

ViewerSignal candidate() {
    return ViewerSignal{ViewerSignal::Candidate{"candidate:1 1 udp 2122260223 127.0.0.1 5000 typ host", "0", 0, {}}};
}

void BM_ForwardWithRoom(benchmark::State& state) {
    auto q = halvern::transport::webrtc::make_signal_queue(256);
    for (auto _ : state) {
        benchmark::DoNotOptimize(forward_viewer_signal(q.handle, "bench-session", candidate()));
        benchmark::DoNotOptimize(q.peer.receiver.try_recv());
    }
}
BENCHMARK(BM_ForwardWithRoom);

void BM_BareTrySendWithRoom(benchmark::State& state) {
    auto q = halvern::transport::webrtc::make_signal_queue(256);
    for (auto _ : state) {
        benchmark::DoNotOptimize(q.handle.sender.try_send(candidate()));
        benchmark::DoNotOptimize(q.peer.receiver.try_recv());
    }
}
BENCHMARK(BM_BareTrySendWithRoom);

void BM_ForwardFull(benchmark::State& state) {
    auto q = halvern::transport::webrtc::make_signal_queue(256);
    while (q.handle.sender.try_send(candidate())) {
    }
    (void)forward_viewer_signal(q.handle, "bench-session", candidate());  // the run's one warning
    for (auto _ : state) {
        benchmark::DoNotOptimize(forward_viewer_signal(q.handle, "bench-session", candidate()));
    }
}
BENCHMARK(BM_ForwardFull);

void BM_BareTrySendFull(benchmark::State& state) {
    auto q = halvern::transport::webrtc::make_signal_queue(256);
    while (q.handle.sender.try_send(candidate())) {
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(q.handle.sender.try_send(candidate()));
    }
}
BENCHMARK(BM_BareTrySendFull);

}  // namespace

BENCHMARK_MAIN();
