// The encoder front against its peers on the same screen-like frames made
// here: our BGRA to I420 against libyuv's ARGBToI420, and `encode_frame`
// (convert and encode) against bare OpenH264 fed the same frames already in
// I420 with the same parameters.

#include <benchmark/benchmark.h>
#include <libyuv/convert.h>
#include <wels/codec_api.h>

#include <cstring>
#include <vector>

#include "bench/desktop_frames.hpp"
#include "encode/h264_encoder.hpp"
#include "encode/i420.hpp"

namespace {

using halvern::bench::desktop;
using halvern::bench::kH;
using halvern::bench::kW;
using halvern::capture::CapturedFrame;

const std::vector<CapturedFrame>& frames() {
    static const std::vector<CapturedFrame> all = [] {
        std::vector<CapturedFrame> v;
        for (std::uint32_t t = 0; t < 60; ++t) v.push_back(desktop(t));
        return v;
    }();
    return all;
}

void BM_OurBgraToI420(benchmark::State& state) {
    std::vector<std::uint8_t> out(std::size_t{kW} * kH * 3 / 2);
    halvern::encode::I420Planes p{out.data(), out.data() + kW * kH, out.data() + kW * kH * 5 / 4, kW, kW / 2};
    std::size_t i = 0;
    for (auto _ : state) {
        const auto& f = frames()[i++ % frames().size()];
        halvern::encode::bgra_to_i420(f.data.data(), kW * 4, kW, kH, p);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_OurBgraToI420)->Unit(benchmark::kMicrosecond);

void BM_LibyuvArgbToI420(benchmark::State& state) {
    std::vector<std::uint8_t> out(std::size_t{kW} * kH * 3 / 2);
    std::size_t i = 0;
    for (auto _ : state) {
        const auto& f = frames()[i++ % frames().size()];
        libyuv::ARGBToI420(f.data.data(), kW * 4, out.data(), kW, out.data() + kW * kH, kW / 2,
                           out.data() + kW * kH * 5 / 4, kW / 2, kW, kH);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_LibyuvArgbToI420)->Unit(benchmark::kMicrosecond);

void BM_EncodeFrame(benchmark::State& state) {
    auto enc = halvern::encode::H264Encoder::build();
    (*enc)->retarget(6000, 60);
    std::size_t i = 0;
    for (auto _ : state) {
        auto out = (*enc)->encode_frame(frames()[i++ % frames().size()]);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_EncodeFrame)->Unit(benchmark::kMillisecond)->Iterations(300);

void BM_BareOpenH264(benchmark::State& state) {
    std::vector<std::vector<std::uint8_t>> i420;
    for (const auto& f : frames()) {
        std::vector<std::uint8_t> out(std::size_t{kW} * kH * 3 / 2);
        halvern::encode::bgra_to_i420(f.data.data(), kW * 4, kW, kH,
                                      {out.data(), out.data() + kW * kH, out.data() + kW * kH * 5 / 4, kW, kW / 2});
        i420.push_back(std::move(out));
    }
    ISVCEncoder* api = nullptr;
    WelsCreateSVCEncoder(&api);
    SEncParamExt params;
    api->GetDefaultParams(&params);
    halvern::encode::fill_encoder_params(params, {kW, kH},
                                         halvern::encode::encoder_thread_count(halvern::encode::affinity_processor_count()));
    api->InitializeExt(&params);
    int fmt = videoFormatI420;
    api->SetOption(ENCODER_OPTION_DATAFORMAT, &fmt);
    SBitrateInfo rate{SPATIAL_LAYER_ALL, 6'000'000};
    api->SetOption(ENCODER_OPTION_BITRATE, &rate);
    float fps = 60;
    api->SetOption(ENCODER_OPTION_FRAME_RATE, &fps);
    SFrameBSInfo bs;
    std::memset(&bs, 0, sizeof(bs));
    std::size_t i = 0;
    for (auto _ : state) {
        auto& y = i420[i++ % i420.size()];
        SSourcePicture pic;
        std::memset(&pic, 0, sizeof(pic));
        pic.iColorFormat = videoFormatI420;
        pic.iStride[0] = kW;
        pic.iStride[1] = pic.iStride[2] = kW / 2;
        pic.pData[0] = y.data();
        pic.pData[1] = y.data() + kW * kH;
        pic.pData[2] = y.data() + kW * kH * 5 / 4;
        pic.iPicWidth = kW;
        pic.iPicHeight = kH;
        pic.uiTimeStamp = static_cast<long long>(i * 16);
        benchmark::DoNotOptimize(api->EncodeFrame(&pic, &bs));
    }
    api->Uninitialize();
    WelsDestroySVCEncoder(api);
}
BENCHMARK(BM_BareOpenH264)->Unit(benchmark::kMillisecond)->Iterations(300);

}  // namespace

int main(int argc, char** argv) {
    (void)frames();  // made once, outside every timing
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
