// parse_sdp on real recorded browser offers (Chromium's and Firefox's),
// beside GStreamer's SDP parser on the same text in the same run, and a bare
// memchr split of the text into lines (the floor no reader goes below).
// On a shared machine compare them with --benchmark_enable_random_interleaving
// and repetitions, so that a change of load falls on both alike.
#include <benchmark/benchmark.h>
#include <gst/sdp/gstsdpmessage.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "media/sdp/parse.hpp"

namespace {

constexpr const char* kOffers[] = {"chromium_audio_video.sdp", "firefox_audio_video.sdp"};

const std::string& offer(std::size_t which) {
    static const std::vector<std::string> texts = [] {
        std::vector<std::string> out;
        for (const char* name : kOffers) {
            std::ifstream in(std::string(HALVERN_SOURCE_DIR "/media/sdp/tests/data/") + name, std::ios::binary);
            std::stringstream ss;
            ss << in.rdbuf();
            out.push_back(ss.str());
        }
        return out;
    }();
    return texts[which];
}

void BM_ParseSdp(benchmark::State& state) {
    const std::string& text = offer(static_cast<std::size_t>(state.range(0)));
    state.SetLabel(kOffers[state.range(0)]);
    for (auto _ : state) {
        auto r = pelago::sdp::parse_sdp(text);
        if (!r) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseSdp)->DenseRange(0, 1);

// A copy of a parsed offer (what a caller pays that takes it by value
// rather than by move).
void BM_CopyParsedOffer(benchmark::State& state) {
    const std::string& text = offer(static_cast<std::size_t>(state.range(0)));
    state.SetLabel(kOffers[state.range(0)]);
    const auto parsed = pelago::sdp::parse_sdp(text);
    if (!parsed) {
        state.SkipWithError("parse failed");
        return;
    }
    for (auto _ : state) {
        pelago::sdp::SdpOffer copy = *parsed;
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_CopyParsedOffer)->DenseRange(0, 1);

void BM_GstSdpParse(benchmark::State& state) {
    const std::string& text = offer(static_cast<std::size_t>(state.range(0)));
    state.SetLabel(kOffers[state.range(0)]);
    for (auto _ : state) {
        GstSDPMessage* msg = nullptr;
        gst_sdp_message_new(&msg);
        if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(text.data()),
                                         static_cast<guint>(text.size()), msg) != GST_SDP_OK)
            state.SkipWithError("gst parse failed");
        benchmark::DoNotOptimize(msg);
        gst_sdp_message_free(msg);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_GstSdpParse)->DenseRange(0, 1);

void BM_SplitLines(benchmark::State& state) {
    const std::string& text = offer(static_cast<std::size_t>(state.range(0)));
    state.SetLabel(kOffers[state.range(0)]);
    std::vector<std::string_view> lines;
    for (auto _ : state) {
        lines.clear();
        const char* p = text.data();
        const char* const end = p + text.size();
        while (p < end) {
            const auto* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
            const char* stop = nl ? nl : end;
            lines.emplace_back(p, static_cast<std::size_t>(stop > p && stop[-1] == '\r' ? stop - 1 - p : stop - p));
            p = stop + 1;
        }
        benchmark::DoNotOptimize(lines.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SplitLines)->DenseRange(0, 1);

// Hostile offers the signalling cap still lets through: the time per byte
// must stay flat as they grow (the complexity fit reads O(N)).
std::string head() { return "v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"; }

std::string long_fmtp_line(std::int64_t pairs) {
    // "level-id" makes the pairs gather by key.
    std::string text = head() +
                       "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:0\r\na=sendrecv\r\na=rtpmap:96 H265/90000\r\n"
                       "a=fmtp:96 level-id=93";
    for (std::int64_t i = 0; i < pairs; ++i) text += ";k" + std::to_string(i) + "=1";
    return text + "\r\n";
}

std::string many_sections(std::int64_t sections) {
    std::string text = head();
    for (std::int64_t i = 0; i < sections; ++i)
        text += "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:" + std::to_string(i) + "\r\n";
    return text;
}

std::string failing_attribute_lines(std::int64_t lines) {
    // Every line fails its named rule; the last one fails the parse, so the
    // tracking run reads them all again.
    std::string text = head() + "m=application 9 UDP/DTLS/SCTP x\r\na=mid:0\r\n";
    for (std::int64_t i = 0; i < lines; ++i) text += "a=fmtp:96 a=1;b=2 ;c\r\na=candidate:1 1 udp 1 ::1 9 typ hostx\r\n";
    return text + "a=\r\n";
}

template <std::string (*Make)(std::int64_t)>
void BM_ParseSdpHostile(benchmark::State& state) {
    const std::string text = Make(state.range(0));
    for (auto _ : state) {
        auto r = pelago::sdp::parse_sdp(text);
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.SetComplexityN(static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ParseSdpHostile<long_fmtp_line>)->RangeMultiplier(4)->Range(1 << 10, 1 << 16)->Complexity();
BENCHMARK(BM_ParseSdpHostile<many_sections>)->RangeMultiplier(4)->Range(1 << 8, 1 << 14)->Complexity();
BENCHMARK(BM_ParseSdpHostile<failing_attribute_lines>)->RangeMultiplier(4)->Range(1 << 8, 1 << 14)->Complexity();

}  // namespace

BENCHMARK_MAIN();
