// The readers of a remote offer on hostile m-lines the signalling cap still
// lets through: the time per line must stay flat as they grow (the
// complexity fit reads O(N)).
#include <benchmark/benchmark.h>

#include <string>

#include "media/sdp/parse.hpp"
#include "media/sdp/payload.hpp"
#include "media/sdp/ssrc_info.hpp"
#include "media/sdp/tests/fake_session.hpp"
#include "media/sdp/walk.hpp"

namespace {

using namespace pelago::sdp;

std::string head() { return "v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"; }

// Every payload type mapped again and again, each with fmtp and rtcp-fb.
SessionDescription many_codec_lines(std::int64_t n) {
    // Only the static type is listed: a listed type may have one rtpmap.
    std::string text = head() + "m=video 9 UDP/TLS/RTP/SAVPF 0\r\na=mid:0\r\na=sendrecv\r\n";
    for (std::int64_t i = 0; i < n; ++i) {
        const std::string pt = std::to_string(96 + i % 32);
        text += "a=rtpmap:" + pt + (i % 2 ? " rtx/90000\r\n" : " H264/90000\r\n");
        text += "a=fmtp:" + pt + (i % 2 ? " apt=96\r\n" : " packetization-mode=1;profile-level-id=42e01f\r\n");
        text += "a=rtcp-fb:" + pt + " nack\r\n";
        text += "a=ssrc:" + std::to_string(i) + " cname:x\r\n";
    }
    return parse_sdp(text).value().description;
}

void BM_LinePayloadParams(benchmark::State& state) {
    const SessionDescription d = many_codec_lines(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(line_payload_params(d.media_lines[0]));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_LinePayloadParams)->RangeMultiplier(4)->Range(1 << 6, 1 << 12)->Complexity();

void BM_SsrcInfos(benchmark::State& state) {
    const SessionDescription d = many_codec_lines(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(ssrc_infos(d.media_lines[0]));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_SsrcInfos)->RangeMultiplier(4)->Range(1 << 6, 1 << 12)->Complexity();

// A re-offer of n known lines against a session of n media.
void BM_CheckMlineOrder(benchmark::State& state) {
    std::string text = head();
    pelago::sdp::testing::FakeSession base;
    for (std::int64_t i = 0; i < state.range(0); ++i) {
        const std::string mid = std::to_string(i);
        text += "m=audio 9 UDP/TLS/RTP/SAVPF 0\r\na=mid:" + mid + "\r\na=sendrecv\r\n";
        base.media_list.push_back(pelago::sdp::testing::media(mid, static_cast<std::size_t>(i), MediaKind::Audio, {0}));
    }
    const SessionDescription d = parse_sdp(text).value().description;
    for (auto _ : state) {
        state.PauseTiming();
        auto s = base;
        state.ResumeTiming();
        benchmark::DoNotOptimize(check_mline_order(s, d));
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_CheckMlineOrder)->RangeMultiplier(4)->Range(1 << 6, 1 << 12)->Complexity();

}  // namespace

BENCHMARK_MAIN();
