// The signalling messages both ways on an `sdp` message that carries a real
// Chromium offer: our writer next to nlohmann's dump, our reader (two
// passes, every field checked) next to nlohmann's plain parse of the same
// text.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "bench/chromium_offer.hpp"
#include "transport/signaling/messages/agent_message.hpp"
#include "transport/signaling/messages/server_message.hpp"

namespace {

using namespace halvern::transport::signaling;

constexpr const char* kSession = "6f1c2a4e-9b1d-4c55-8f3e-0a7d2c9e1b44";

// Holds the same four fields as the object in `BM_NlohmannDumpSdp`, without a proof; a field added
// to one has to be added to the other for the two writers to stay comparable.
AgentToServer agent_sdp() { return AgentToServer{AgentToServer::Sdp{kSession, SdpType::Offer, kChromiumOffer}}; }

// The viewer's offer as the backend relays it, with its proof.
std::string server_sdp_text() {
    // ordered_json keeps insertion order, so "type" comes first in the text; the default json type
    // would sort the keys by name.
    nlohmann::ordered_json j;
    j["type"] = "sdp";
    j["session_id"] = kSession;
    j["sdp_type"] = "offer";
    j["sdp"] = kChromiumOffer;
    j["proof"] = {{"v", 1},
                  {"key_id", "q3b2m1XJtV0uQ9k2h7s8Zw"},
                  {"nonce", "3QmE8y0iTvxk1c9aB2d7Fw"},
                  {"sig", std::string(86, 'A')}};
    return j.dump();
}

void BM_SerializeAgentSdp(benchmark::State& state) {
    AgentToServer message = agent_sdp();
    for (auto _ : state) {
        // The string is made anew in each pass, so its allocations are timed, as they are for the
        // string that dump returns.
        std::string out;
        out.reserve(128);
        auto r = serialize_agent_message(message, out);
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(out.data());
    }
    // A fixed 5,500 bytes a pass, not the measured output size. Both writers use the same figure,
    // so their byte rates differ only by time.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 5500);
}
BENCHMARK(BM_SerializeAgentSdp);

// The object is built once outside the loop, which leaves only the dump in the timing.
void BM_NlohmannDumpSdp(benchmark::State& state) {
    nlohmann::ordered_json j;
    j["type"] = "sdp";
    j["session_id"] = kSession;
    j["sdp_type"] = "offer";
    j["sdp"] = kChromiumOffer;
    for (auto _ : state) {
        std::string out = j.dump();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 5500);
}
BENCHMARK(BM_NlohmannDumpSdp);

void BM_DeserializeServerSdp(benchmark::State& state) {
    const std::string text = server_sdp_text();
    for (auto _ : state) {
        auto m = deserialize_server_message(text);
        // A rejected message marks the run as failed, so an early error return can't pass for a
        // fast parse.
        if (!m) state.SkipWithError(m.error().c_str());
        benchmark::DoNotOptimize(m);
    }
    // Here the rate uses the text's real length, proof included.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DeserializeServerSdp);

void BM_NlohmannParseSdp(benchmark::State& state) {
    const std::string text = server_sdp_text();
    for (auto _ : state) {
        // This builds a generic tree and checks syntax only; no field is looked up or validated.
        auto j = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(j);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannParseSdp);

}  // namespace

BENCHMARK_MAIN();
