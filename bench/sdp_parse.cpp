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

#include "media/sdp/limits.hpp"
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
// The ranges stay within the description bounds (256 KiB, 8192 lines): past
// them the text is refused unread, which the cases below measure.
BENCHMARK(BM_ParseSdpHostile<long_fmtp_line>)->RangeMultiplier(4)->Range(1 << 10, 1 << 14)->Complexity();
BENCHMARK(BM_ParseSdpHostile<many_sections>)->RangeMultiplier(2)->Range(1 << 8, 1 << 11)->Complexity();
BENCHMARK(BM_ParseSdpHostile<failing_attribute_lines>)->RangeMultiplier(2)->Range(1 << 8, 1 << 11)->Complexity();

// Chromium's offer grown to the bounds with attribute lines in its video
// section: the largest offer the PC reads. Arg 0 parses, arg 1 has its last
// line broken (the tracked run reads it all again to explain the failure).
std::string at_the_bounds(bool broken_last_line) {
    const std::string& base = offer(0);
    const std::size_t video = base.find("m=video");
    const std::size_t next = base.find("\nm=", video + 1);
    const std::size_t insert_at = next == std::string::npos ? base.size() : next + 1;
    std::size_t lines = 0;
    for (char c : base) lines += c == '\n';
    std::string pad;
    const std::string line = "a=x-pad:0123456789abcdef0123\r\n";  // 32 bytes
    const std::size_t room = pelago::sdp::kMaxDescriptionBytes - base.size() - 64;
    while (pad.size() + line.size() <= room && lines + 2 < pelago::sdp::kMaxDescriptionLines) {
        pad += line;
        ++lines;
    }
    std::string text = base.substr(0, insert_at) + pad + base.substr(insert_at);
    if (broken_last_line) text += "a\r\n";
    return text;
}

void BM_ParseSdpAtTheBounds(benchmark::State& state) {
    const bool broken = state.range(0) == 1;
    const std::string text = at_the_bounds(broken);
    state.SetLabel(broken ? "last line broken" : "parses");
    if (pelago::sdp::description_over_limits(text)) {
        state.SkipWithError("the padded offer is past the bounds");
        return;
    }
    for (auto _ : state) {
        auto r = pelago::sdp::parse_sdp(text);
        if (r.has_value() == broken) state.SkipWithError("unexpected outcome");
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseSdpAtTheBounds)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);

void BM_GstSdpParseAtTheBounds(benchmark::State& state) {
    const std::string text = at_the_bounds(false);
    for (auto _ : state) {
        GstSDPMessage* msg = nullptr;
        gst_sdp_message_new(&msg);
        gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(text.data()), static_cast<guint>(text.size()),
                                     msg);
        benchmark::DoNotOptimize(msg);
        gst_sdp_message_free(msg);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_GstSdpParseAtTheBounds)->Unit(benchmark::kMillisecond);

// What the signalling frame lets through: 4 MiB of a million short lines,
// refused unread.
void BM_ParseSdpPastTheBounds(benchmark::State& state) {
    std::string text = head();
    while (text.size() < 4u * 1024 * 1024 - 8) text += "a=x:1\r\n";
    for (auto _ : state) {
        auto r = pelago::sdp::parse_sdp(text);
        if (r) state.SkipWithError("read past the bounds");
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_ParseSdpPastTheBounds)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
