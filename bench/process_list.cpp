// The game helper watch's process list, taken every 500 ms while a game is
// bound: `list_processes` over the real /proc with 1,000 extra sleeping
// processes, against the least any walk must do (a bare readdir of /proc
// reading each process's stat).
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/sleepers.hpp"
#include "platform/process.hpp"

namespace {

// Ended with the program; they end by themselves, should it be killed.
halvern::bench::Sleepers& sleepers() {
    static halvern::bench::Sleepers s(1000);
    return s;
}

std::size_t bare_walk() {
    DIR* dir = ::opendir("/proc");
    std::size_t n = 0;
    char path[300];
    char buf[1024];
    while (dirent* e = ::readdir(dir)) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        std::snprintf(path, sizeof path, "/proc/%s/stat", e->d_name);
        int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        if (::read(fd, buf, sizeof buf) > 0) ++n;
        ::close(fd);
    }
    ::closedir(dir);
    return n;
}

void BM_BareProcReaddirWithStat(benchmark::State& state) {
    sleepers();
    std::size_t n = 0;
    for (auto _ : state) {
        n = bare_walk();
        benchmark::DoNotOptimize(n);
    }
    state.counters["processes"] = static_cast<double>(n);
}
BENCHMARK(BM_BareProcReaddirWithStat)->Unit(benchmark::kMillisecond);

void BM_ListProcesses(benchmark::State& state) {
    sleepers();
    std::size_t n = 0;
    for (auto _ : state) {
        auto list = halvern::platform::list_processes();
        n = list ? list->size() : 0;
        benchmark::DoNotOptimize(list);
    }
    state.counters["processes"] = static_cast<double>(n);
}
BENCHMARK(BM_ListProcesses)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
