// parse_sdp on a real Chromium offer, beside GStreamer's SDP parser on the
// same text and a bare split of the text into lines (the floor).
#include <benchmark/benchmark.h>
#include <gst/sdp/gstsdpmessage.h>

#include <fstream>
#include <sstream>
#include <string>

#include "media/sdp/parse.hpp"

namespace {

const std::string& offer() {
    static const std::string text = [] {
        std::ifstream in(HALVERN_SOURCE_DIR "/media/sdp/tests/data/chromium_audio_video.sdp", std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }();
    return text;
}

void BM_ParseSdp(benchmark::State& state) {
    const std::string& text = offer();
    for (auto _ : state) {
        auto r = pelago::sdp::parse_sdp(text);
        if (!r) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseSdp);

void BM_GstSdpParse(benchmark::State& state) {
    const std::string& text = offer();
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
BENCHMARK(BM_GstSdpParse);

void BM_SplitLines(benchmark::State& state) {
    const std::string& text = offer();
    for (auto _ : state) {
        std::vector<std::string_view> lines;
        std::size_t start = 0;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '\n') {
                std::size_t end = i > start && text[i - 1] == '\r' ? i - 1 : i;
                lines.emplace_back(text.data() + start, end - start);
                start = i + 1;
            }
        }
        if (start < text.size()) lines.emplace_back(text.data() + start, text.size() - start);
        benchmark::DoNotOptimize(lines);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SplitLines);

}  // namespace

BENCHMARK_MAIN();
