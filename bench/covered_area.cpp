// The main window's covered area under 2,000 windows: the sweep line over
// the compressed coordinates against the grid that tests every cell against
// every window, on the same sets in the same run (random overlapping
// windows; thin strips, whose coordinates make the largest grid), the two
// areas checked equal before anything is timed. Then the probe's whole run
// over 2,000 simulated windows above the main one.
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "app/src/helper/driver_hint/covered_area.hpp"
#include "app/src/helper/driver_hint/presence.hpp"

namespace {

using halvern::app::driver_hint::Rect;

const Rect kMain{200, 100, 1720, 980};

// Random small windows leave holes, so the grid cannot stop early; thin
// strips make nearly every coordinate a new one.
std::vector<Rect> windows(int n, bool strips) {
    std::mt19937_64 random(strips ? 7 : 11);
    std::vector<Rect> out;
    for (int i = 0; i < n; ++i) {
        if (strips) {
            if (i % 2 == 0) {
                const std::int64_t x = 200 + (3 * i / 2) % 1520;
                out.push_back({x, 0, x + 1, 540});
            } else {
                const std::int64_t y = 100 + (i / 2) % 880;
                out.push_back({0, y, 960, y + 1});
            }
        } else {
            const auto x = static_cast<std::int64_t>(random() % 1920) - 60;
            const auto y = static_cast<std::int64_t>(random() % 1080) - 60;
            out.push_back({x, y, x + 10 + static_cast<std::int64_t>(random() % 110),
                           y + 10 + static_cast<std::int64_t>(random() % 110)});
        }
    }
    return out;
}

// The grid runs first, once a set: its area is the one the sweep line must give.
void BM_Grid(benchmark::State& state) {
    const auto set = windows(static_cast<int>(state.range(0)), state.range(1) != 0);
    std::int64_t area = 0;
    for (auto _ : state) {
        area = halvern::app::driver_hint::covered_area_by_grid(kMain, set);
        benchmark::DoNotOptimize(area);
    }
    if (area != halvern::app::driver_hint::covered_area(kMain, set)) {
        state.SkipWithError("the sweep line and the grid disagree");
    }
    state.counters["covered"] = static_cast<double>(area);
}

void BM_SweepLine(benchmark::State& state) {
    const auto set = windows(static_cast<int>(state.range(0)), state.range(1) != 0);
    std::int64_t area = 0;
    for (auto _ : state) {
        area = halvern::app::driver_hint::covered_area(kMain, set);
        benchmark::DoNotOptimize(area);
    }
    state.counters["covered"] = static_cast<double>(area);
}

void BM_ProbeOver2000Windows(benchmark::State& state) {
    halvern::platform::SimWindowSystem desk;
    halvern::platform::SimWindowExtras extras;
    const auto set = windows(2000, false);
    for (std::size_t i = 0; i < set.size(); ++i) {
        halvern::platform::SimWindow w;
        w.id = 100 + i;
        w.pid = 77;
        w.bounds = halvern::platform::WindowRect{static_cast<std::int32_t>(set[i].left), static_cast<std::int32_t>(set[i].top),
                                                 static_cast<std::int32_t>(set[i].right),
                                                 static_cast<std::int32_t>(set[i].bottom)};
        desk.windows.push_back(w);
    }
    halvern::platform::SimWindow main;
    main.id = 1;
    main.pid = 42;
    main.bounds = halvern::platform::WindowRect{200, 100, 1720, 980};
    desk.windows.push_back(main);
    for (auto _ : state) {
        benchmark::DoNotOptimize(halvern::app::driver_hint::main_window_uncovered_share(1, {&desk, &extras, 42}));
    }
}

}  // namespace

BENCHMARK(BM_Grid)->Args({2000, 0})->Args({2000, 1})->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_SweepLine)->Args({2000, 0})->Args({2000, 1})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProbeOver2000Windows)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
