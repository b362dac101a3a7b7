// The quality profile's reader on a full profile, next to the strict JSON
// reader parsing the same text: reading the parsed value should cost no more
// than the parse itself.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>

#include "base/json/reader.hpp"
#include "core/quality/quality/policy.hpp"

namespace {

std::string profile_text() {
    std::ifstream in(HALVERN_SOURCE_DIR "/fuzz/corpus/quality_profile/builtin.json");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void BM_ParseProfileText(benchmark::State& state) {
    const auto text = profile_text();
    for (auto _ : state) {
        auto value = halvern::base::json::parse(text);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseProfileText);

void BM_ReadQualityProfile(benchmark::State& state) {
    const auto value = halvern::base::json::parse(profile_text());
    if (!value || !std::holds_alternative<halvern::core::quality::AcceptedProfile>(
                      halvern::core::quality::read_quality_profile(*value))) {
        state.SkipWithError("the seed profile is not accepted");
        return;
    }
    for (auto _ : state) {
        auto reading = halvern::core::quality::read_quality_profile(*value);
        benchmark::DoNotOptimize(reading);
    }
}
BENCHMARK(BM_ReadQualityProfile);

}  // namespace

BENCHMARK_MAIN();
