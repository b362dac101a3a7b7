// The playout-delay pair of one video frame beside the H.264 packetiser on the
// same 5 KB frame, in the same run: the pair's step is meant to be a rounding
// error of the frame's own cost.
//
// - PlayoutPair/<phase>: `next_playout_pair` at 60 frames a second in the
//   clean, holding and releasing phases (items are frames).
// - Packetize: the 5 KB frame cut into 1,100-byte payloads.

#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "media/packet/packetizer.hpp"
#include "transport/playout/controller.hpp"

namespace {

using namespace std::chrono_literals;
using halvern::transport::playout::PlayoutController;
using halvern::transport::playout::ViewerEngine;

std::vector<std::uint8_t> frame_5k() {
    std::vector<std::uint8_t> f = {0, 0, 0, 1, 0x41};
    for (std::size_t i = 0; f.size() < 5000; ++i) f.push_back(static_cast<std::uint8_t>(i % 200 + 1));
    return f;
}

// 0 clean, 1 holding, 2 releasing.
void PlayoutPair(benchmark::State& state) {
    PlayoutController c;
    auto now = halvern::base::Instant{} + 1h;
    c.note_viewer_engine(now, ViewerEngine::webkit, 40.0);
    if (state.range(0) >= 1) {
        c.playout_on_stats(now, 80ms, 0.1f, 0);
        now += 1s;
        c.playout_on_stats(now, 80ms, 0.1f, 0);
    }
    if (state.range(0) == 2) {
        now += 11s;
        c.playout_on_stats(now, 80ms, 0.0f, 0);
    }
    std::uint64_t frames = 0;
    for (auto _ : state) {
        now += 16667us;
        benchmark::DoNotOptimize(c.next_playout_pair(now));
        // Keep the viewer's target fresh for the careful release.
        if ((++frames & 63) == 0) c.note_viewer_engine(now, std::nullopt, 40.0);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(PlayoutPair)->Arg(0)->Arg(1)->Arg(2);

void Packetize(benchmark::State& state) {
    const auto frame = frame_5k();
    auto packetizer = pelago::make_packetizer(pelago::Codec::H264);
    for (auto _ : state) {
        auto payloads = packetizer->packetize(1100, frame);
        benchmark::DoNotOptimize(payloads);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Packetize);

}  // namespace
BENCHMARK_MAIN();
