// One idle pass of the game helper's main loop (the agent not running, so
// the Allow signal reads absent; no state.json write due) against the bare
// open and close of the signal's path that the read cannot do without
// (aim: at most 3×). Reported per pass.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include "game-helper/startup/state_file_step.hpp"
#include "game-helper/supervisor/allow_signal.hpp"
#include "game-helper/supervisor/supervisor.hpp"
#include "platform/files.hpp"
#include "platform/named_event.hpp"
#include "platform/testing/temp_dir.hpp"

namespace {

namespace gh = halvern::game_helper;

void BM_IdlePass(benchmark::State& state) {
    halvern::platform::TempDir dir;
    halvern::base::ManualClock clock;
    auto log = gh::helper_log_file(dir.path());
    log.clock = &clock;
    gh::use_allow_signal_source(halvern::platform::file_named_events(dir.path()));
    auto supervisor = gh::new_supervisor_state({}, clock.now());
    gh::HelperContext context;
    gh::StateFileStep step;
    auto pass = [&] {
        auto now = clock.now();
        gh::supervisor_step(supervisor, now, gh::read_allow_signal(), context, log);
        step.run(supervisor, now, 0, 1, false, halvern::platform::real_files(), dir.path(), log);
    };
    pass();  // the first pass logs and writes
    for (auto _ : state) pass();
    gh::use_allow_signal_source(nullptr);
}
BENCHMARK(BM_IdlePass)->Unit(benchmark::kMicrosecond);

void BM_OpenAndCloseOfTheSignalsPath(benchmark::State& state) {
    halvern::platform::TempDir dir;
    auto path = dir.path() / std::string(gh::kAllowEventName);
    for (auto _ : state) {
        int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
        benchmark::DoNotOptimize(fd);
    }
}
BENCHMARK(BM_OpenAndCloseOfTheSignalsPath)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
