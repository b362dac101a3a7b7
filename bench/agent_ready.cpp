// The binding list of a new connection against the one known before:
// 10,000 bindings with half of them changed (5,000 gone, 5,000 new), the
// journal in a temporary folder taking its one batch write. Next to it, a
// bare difference of the same id lists through two `unordered_set`s, the
// least any comparison by id does.
#include <benchmark/benchmark.h>

#include <unordered_set>

#include "base/log/log.hpp"
#include "core/orchestrator/agent/agent.hpp"
#include "core/orchestrator/agent/bindings.hpp"
#include "core/state/records/journal/journal.hpp"
#include "platform/testing/temp_dir.hpp"

namespace {

using namespace halvern::core::agent;
using halvern::transport::signaling::BindingInfo;

constexpr int kBindings = 10'000;

std::vector<BindingInfo> bindings_from(int first) {
    std::vector<BindingInfo> list;
    list.reserve(kBindings);
    for (int i = 0; i < kBindings; ++i) {
        BindingInfo b;
        b.telegram_user_id = 100'000 + first + i;
        b.role = i == 0 && first == 0 ? Role::Owner : Role::Guest;
        b.first_name = "Гость " + std::to_string(first + i);
        list.push_back(std::move(b));
    }
    return list;
}

std::vector<BoundPerson> published(const std::vector<BindingInfo>& list) {
    std::vector<BoundPerson> out;
    out.reserve(list.size());
    for (const auto& b : list) out.push_back({b.telegram_user_id, b.role, b.first_name, b.username});
    return out;
}

void BM_ApplyAgentReadyBindings(benchmark::State& state) {
    halvern::log::set_filter(halvern::log::Filter(halvern::log::Level::Off));
    halvern::platform::TempDir dir("halvern-bench");
    halvern::core::config::Config config;
    config.device_id = "device-1";
    config.name = "Gaming PC";
    auto made = new_agent(Settings{config, std::nullopt}, nullptr, InjectedObjects{});
    Agent agent = std::move(made.agent);
    agent.journal = halvern::core::journal::open_journal(dir.path() / halvern::core::journal::kFileName, 0);
    const auto before = published(bindings_from(0));
    const auto now = bindings_from(kBindings / 2);
    for (auto _ : state) {
        state.PauseTiming();
        {
            std::lock_guard lock(agent.status->mutex);
            agent.status->status.bound = before;
        }
        agent.bindings.list_known = true;
        auto list = now;
        while (agent.relay->outbox.try_recv()) {
        }
        state.ResumeTiming();
        auto refusal = apply_agent_ready_bindings(agent, std::move(list), agent.outbox);
        benchmark::DoNotOptimize(refusal);
    }
    state.SetItemsProcessed(state.iterations() * kBindings);
}
BENCHMARK(BM_ApplyAgentReadyBindings)->Unit(benchmark::kMicrosecond);

void BM_BareIdDifference(benchmark::State& state) {
    const auto before = bindings_from(0);
    const auto now = bindings_from(kBindings / 2);
    for (auto _ : state) {
        std::unordered_set<std::int64_t> a;
        std::unordered_set<std::int64_t> b;
        a.reserve(before.size());
        b.reserve(now.size());
        for (const auto& x : before) a.insert(x.telegram_user_id);
        for (const auto& x : now) b.insert(x.telegram_user_id);
        std::vector<std::int64_t> gone;
        std::vector<std::int64_t> added;
        for (const auto& x : before) {
            if (!b.contains(x.telegram_user_id)) gone.push_back(x.telegram_user_id);
        }
        for (const auto& x : now) {
            if (!a.contains(x.telegram_user_id)) added.push_back(x.telegram_user_id);
        }
        benchmark::DoNotOptimize(gone);
        benchmark::DoNotOptimize(added);
    }
    state.SetItemsProcessed(state.iterations() * kBindings);
}
BENCHMARK(BM_BareIdDifference)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
