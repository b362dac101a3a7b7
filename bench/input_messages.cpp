// The data-channel messages: reading a viewer's "m", "r" and "k" against
// nlohmann's plain parse of the same texts, and writing a cursor report and a
// heartbeat against nlohmann's dump of the same objects.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "protocol/agent_message.hpp"
#include "protocol/input_message.hpp"

namespace {

using namespace halvern::protocol;

// The three texts carry fractions written out to as many as 16 decimals, so reading numbers at
// full double precision is part of what both readers are timed on.
const char* kMove = R"({"t":"m","x":0.4817708333333333,"y":0.6212962962962963})";
const char* kRel = R"({"t":"r","dx":0.0015625,"dy":-0.000925925925925926,"s":48213,"x":0.5015625,"y":0.4990740740740741})";
const char* kKey = R"({"t":"k","d":1,"code":"KeyW","key":"w","mods":{"ctrl":false,"alt":false,"shift":true,"meta":false},"src":"cell"})";

void BM_Decode(benchmark::State& state, const char* text) {
    for (auto _ : state) {
        auto m = decode_input_message(text);
        // The result is not used otherwise, so without this the compiler would be free to drop
        // work from the timed loop.
        benchmark::DoNotOptimize(m);
    }
}
// The reference builds a generic tree and checks only JSON syntax, not which keys or value types a
// message must have.
void BM_NlohmannParse(benchmark::State& state, const char* text) {
    for (auto _ : state) {
        auto j = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(j);
    }
}
BENCHMARK_CAPTURE(BM_Decode, move, kMove);
BENCHMARK_CAPTURE(BM_NlohmannParse, move, kMove);
BENCHMARK_CAPTURE(BM_Decode, rel, kRel);
BENCHMARK_CAPTURE(BM_NlohmannParse, rel, kRel);
BENCHMARK_CAPTURE(BM_Decode, key, kKey);
BENCHMARK_CAPTURE(BM_NlohmannParse, key, kKey);

// Positional initialisation, so the values must follow the declaration order of the struct; two
// doubles swapped here would still compile.
AgentDataMessage cursor_report() { return agent::Cursor{48213, 0.4817708333333333, 0.6212962962962963, 48210u, false}; }

AgentDataMessage heartbeat() {
    agent::Heartbeat hb;
    hb.seq = 3600;
    hb.since_capture_ms = 16;
    hb.since_encode_ms = 17;
    hb.h = 1080;
    hb.fps = 60;
    hb.rel_exact = true;
    hb.game = agent::HeartbeatGame{GameWindowState::Shown, 1920, 1080, false};
    hb.vis_ok = true;
    return hb;
}

// The same objects as nlohmann values, keys in the same order.
nlohmann::ordered_json as_nlohmann(const AgentDataMessage& m) {
    // The text comes from our own encoder, so the tree holds just what that wrote, and the encoder
    // must have succeeded for the dereference. The ordered type matters: plain nlohmann::json
    // would sort the keys by name on dump.
    return nlohmann::ordered_json::parse(*encode_agent_data_message(m));
}

void BM_Encode(benchmark::State& state, AgentDataMessage (*make)()) {
    // Built once before the loop, so that only the encoding is timed and not the making of the
    // message.
    const AgentDataMessage m = make();
    for (auto _ : state) {
        auto text = encode_agent_data_message(m);
        benchmark::DoNotOptimize(text);
    }
}
void BM_NlohmannDump(benchmark::State& state, AgentDataMessage (*make)()) {
    // Encoding and parsing back happen here, outside the timed loop, which leaves the dump alone
    // in the figure.
    const nlohmann::ordered_json j = as_nlohmann(make());
    for (auto _ : state) {
        auto text = j.dump();
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK_CAPTURE(BM_Encode, cursor_report, cursor_report);
BENCHMARK_CAPTURE(BM_NlohmannDump, cursor_report, cursor_report);
BENCHMARK_CAPTURE(BM_Encode, heartbeat, heartbeat);
BENCHMARK_CAPTURE(BM_NlohmannDump, heartbeat, heartbeat);

}  // namespace

BENCHMARK_MAIN();
