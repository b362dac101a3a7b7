// Opening the connection journal on a large file: 1000 entries, each
// written in many versions (a running session is written again every
// minute), so that the start-up compaction has work to do. Next to it,
// nlohmann's plain parse of the same lines as a reference.
//
// Then what the durable rule costs a writer on this disk: a record replaced
// whole (the journal's rewrite, the agent-event queue, the safe writer),
// flushed before its rename and its folder after it, against the same
// replace without a flush. Items per second are replaces, each with two
// flushes.
#include <benchmark/benchmark.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "base/log/log.hpp"
#include "core/state/records/journal/journal.hpp"
#include "platform/durable.hpp"
#include "platform/testing/temp_dir.hpp"

namespace {

using namespace halvern::core::journal;

constexpr std::int64_t kNow = 1'700'000'000'000;

std::string journal_text(int entries, int versions) {
    std::string text;
    for (int i = 0; i < entries; ++i) {
        Entry e;
        e.id = "0f8fad5b-d9cb-469f-a165-" + std::to_string(100000000000 + i);
        e.kind = EntryKind::Session;
        e.user = 100000 + i;
        e.name = "Гость номер " + std::to_string(i);
        e.username = "guest_" + std::to_string(i);
        e.at = kNow - 1'000'000 + i;
        e.platform = "tdesktop";
        for (int v = 0; v < versions; ++v) {
            e.seen = e.at + v * 60'000;
            if (v + 1 == versions) {
                e.seen.reset();
                e.end = e.at + v * 60'000;
                e.reason = "viewer_left";
            }
            text += *entry_line(e);
        }
    }
    return text;
}

void BM_OpenJournal(benchmark::State& state) {
    halvern::log::set_filter(halvern::log::Filter(halvern::log::Level::Off));
    halvern::platform::TempDir dir("halvern-bench");
    auto file = dir.path() / kFileName;
    const std::string text = journal_text(1000, static_cast<int>(state.range(0)));
    {
        std::ofstream(file, std::ios::binary) << text;
    }
    // No writer thread: the start-up rewrite stays queued, the file as it is.
    JournalOptions options;
    options.start_thread = [](std::string, std::function<void()>) -> halvern::base::Result<void> {
        return halvern::base::fail("not in the benchmark");
    };
    for (auto _ : state) {
        auto journal = open_journal(file, kNow, options);
        benchmark::DoNotOptimize(journal->lock().state().entries.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["lines"] = static_cast<double>(1000 * state.range(0));
}
BENCHMARK(BM_OpenJournal)->Arg(1)->Arg(30)->Unit(benchmark::kMillisecond);

void BM_NlohmannParseLines(benchmark::State& state) {
    const std::string text = journal_text(1000, static_cast<int>(state.range(0)));
    for (auto _ : state) {
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t nl = text.find('\n', start);
            auto j = nlohmann::json::parse(text.begin() + static_cast<std::ptrdiff_t>(start),
                                           text.begin() + static_cast<std::ptrdiff_t>(nl));
            benchmark::DoNotOptimize(j);
            start = nl + 1;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannParseLines)->Arg(1)->Arg(30)->Unit(benchmark::kMillisecond);

template <bool kDurable>
void BM_ReplaceRecord(benchmark::State& state) {
    halvern::log::set_filter(halvern::log::Filter(halvern::log::Level::Off));
    namespace platform = halvern::platform;
    platform::TempDir dir("halvern-bench");
    auto& files = platform::real_files();
    const auto tmp = dir.path() / "connections.jsonl.tmp";
    const auto target = dir.path() / "connections.jsonl";
    const std::string text(static_cast<std::size_t>(state.range(0)), 'x');
    for (auto _ : state) {
        if constexpr (kDurable) {
            if (!platform::write_flushed(files, tmp, text, platform::CreateMode::Fresh) || !platform::rename_durably(files, tmp, target)) {
                state.SkipWithError("replace failed");
                break;
            }
        } else {
            auto file = files.create(tmp, platform::CreateMode::Fresh);
            if (!file || !(*file)->write(text) || !(*file)->close() || !files.rename(tmp, target)) {
                state.SkipWithError("replace failed");
                break;
            }
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ReplaceRecord<true>)->Name("BM_ReplaceDurably")->Arg(1 << 10)->Arg(64 << 10)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReplaceRecord<false>)->Name("BM_ReplaceUnflushed")->Arg(1 << 10)->Arg(64 << 10)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
