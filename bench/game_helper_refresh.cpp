// The game helper's refresh, which runs every 500 ms and inside commands,
// against the six lock-protected copies it takes, alone: with 32 live
// sessions, a matching installation and the signal on, the judgement and
// the signal step should cost little over the copies (aim: at most 3×).

#include <benchmark/benchmark.h>

#include <mutex>

#include "app/src/helper/game_helper/refresh.hpp"
#include "app/src/helper/game_helper/service.hpp"
#include "app/src/helper/game_helper/signal.hpp"
#include "core/orchestrator/agent/agent.hpp"
#include "platform/named_event.hpp"
#include "platform/user_sid.hpp"

namespace {

namespace gh = halvern::app::game_helper;

struct Table {
    std::mutex mutex;
    std::vector<gh::LiveSession> sessions;
};

std::shared_ptr<gh::GameHelperHandle> make_handle(Table& table) {
    gh::GameHelperParts parts;
    parts.read_sid = halvern::platform::sim_user_sid("S-1-22-1-1000");
    parts.program_files = "/nonexistent";
    auto handle = gh::make_game_helper_handle(parts, nullptr);
    auto& config = handle->config->settings.config;
    config.game_helper = true;
    config.game_only = true;
    config.game = halvern::capture::GameBinding{"C:\\Games\\Foo\\Foo.exe", "FooWindow", "Foo"};
    config.game_launch_exe = "C:\\Games\\Foo\\Launcher.exe";
    halvern::game_helper::Record r;
    r.helper_sha256 = std::string(64, 'a');
    r.sid = "S-1-22-1-1000";
    r.launch_exe = "C:\\Games\\Foo\\Launcher.exe";
    r.window_exe = "C:\\Games\\Foo\\Foo.exe";
    r.window_class = "FooWindow";
    r.task_priority = 5;
    r.helper_revision = 2;
    handle->install.set(gh::InstallSnapshot{r, std::nullopt, gh::TaskState::Running});
    for (int i = 0; i < 32; ++i) table.sessions.push_back({"session-" + std::to_string(i), true, true});
    handle->live_sessions = [&table] {
        std::lock_guard lock(table.mutex);
        return table.sessions;
    };
    return handle;
}

void BM_RefreshGameHelper(benchmark::State& state) {
    Table table;
    auto handle = make_handle(table);
    halvern::platform::SimNamedEvents events;
    gh::make_allow_signal(*handle, events);
    gh::refresh_game_helper(*handle, "");
    for (auto _ : state) gh::refresh_game_helper(*handle, "");
}
BENCHMARK(BM_RefreshGameHelper);

void BM_TheSixCopiesAlone(benchmark::State& state) {
    Table table;
    auto handle = make_handle(table);
    for (auto _ : state) {
        auto sessions = handle->live_sessions();
        auto helper_state = handle->helper_state.copy();
        auto install = handle->install.copy();
        halvern::core::config::Config config;
        {
            std::lock_guard lock(handle->config->mutex);
            config = handle->config->settings.config;
        }
        auto outdated = handle->outdated_memory.copy();
        auto offered = handle->offered_memory.copy();
        benchmark::DoNotOptimize(sessions);
        benchmark::DoNotOptimize(helper_state);
        benchmark::DoNotOptimize(install);
        benchmark::DoNotOptimize(config);
        benchmark::DoNotOptimize(outdated);
        benchmark::DoNotOptimize(offered);
    }
}
BENCHMARK(BM_TheSixCopiesAlone);

}  // namespace

BENCHMARK_MAIN();
