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

// The conversions run on the same frames at 1920x1080 and, cropped from
// them, at 1280x720; a size's benchmarks sit side by side so that a filtered
// run interleaves them.
struct Picture420 {
    std::vector<std::uint8_t> bytes;
    halvern::encode::I420Planes planes;
    Picture420(std::size_t w, std::size_t h) : bytes(w * h * 3 / 2) {
        planes = {bytes.data(), bytes.data() + w * h, bytes.data() + w * h * 5 / 4, w, w / 2};
    }
};

using Convert = void (*)(const std::uint8_t*, std::size_t, std::uint32_t, std::uint32_t,
                         const halvern::encode::I420Planes&);

void libyuv_argb_to_i420(const std::uint8_t* src, std::size_t stride, std::uint32_t w, std::uint32_t h,
                         const halvern::encode::I420Planes& p) {
    libyuv::ARGBToI420(src, static_cast<int>(stride), p.y, static_cast<int>(p.y_stride), p.u,
                       static_cast<int>(p.uv_stride), p.v, static_cast<int>(p.uv_stride), static_cast<int>(w),
                       static_cast<int>(h));
}

void run_conversion(benchmark::State& state, Convert convert) {
    const auto w = static_cast<std::uint32_t>(state.range(0)), h = static_cast<std::uint32_t>(state.range(1));
    Picture420 out(w, h);
    std::size_t i = 0;
    for (auto _ : state) {
        const auto& f = frames()[i++ % frames().size()];
        convert(f.data.data(), std::size_t{kW} * 4, w, h, out.planes);
        benchmark::DoNotOptimize(out.bytes.data());
    }
}

void BM_OurBgraToI420(benchmark::State& state) { run_conversion(state, &halvern::encode::bgra_to_i420); }
void BM_OurBgraToI420Sse2(benchmark::State& state) { run_conversion(state, &halvern::encode::bgra_to_i420_sse2); }
void BM_LibyuvArgbToI420(benchmark::State& state) { run_conversion(state, &libyuv_argb_to_i420); }
BENCHMARK(BM_OurBgraToI420)->Args({kW, kH})->Args({1280, 720})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OurBgraToI420Sse2)->Args({kW, kH})->Args({1280, 720})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LibyuvArgbToI420)->Args({kW, kH})->Args({1280, 720})->Unit(benchmark::kMicrosecond);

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

// Bare OpenH264 with the same parameters, fed pictures already in I420 or,
// with `convert`, converting each frame with libyuv first into one reused
// picture (the floor for a whole turn).
void run_bare_openh264(benchmark::State& state, bool convert) {
    std::vector<std::vector<std::uint8_t>> i420;
    for (const auto& f : frames()) {
        Picture420 out(kW, kH);
        halvern::encode::bgra_to_i420(f.data.data(), kW * 4, kW, kH, out.planes);
        i420.push_back(std::move(out.bytes));
    }
    Picture420 scratch(kW, kH);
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
        const std::size_t n = i++ % i420.size();
        std::uint8_t* y = i420[n].data();
        if (convert) {
            libyuv_argb_to_i420(frames()[n].data.data(), kW * 4, kW, kH, scratch.planes);
            y = scratch.bytes.data();
        }
        SSourcePicture pic;
        std::memset(&pic, 0, sizeof(pic));
        pic.iColorFormat = videoFormatI420;
        pic.iStride[0] = kW;
        pic.iStride[1] = pic.iStride[2] = kW / 2;
        pic.pData[0] = y;
        pic.pData[1] = y + kW * kH;
        pic.pData[2] = y + kW * kH * 5 / 4;
        pic.iPicWidth = kW;
        pic.iPicHeight = kH;
        pic.uiTimeStamp = static_cast<long long>(i * 16);
        benchmark::DoNotOptimize(api->EncodeFrame(&pic, &bs));
    }
    api->Uninitialize();
    WelsDestroySVCEncoder(api);
}

void BM_BareOpenH264(benchmark::State& state) { run_bare_openh264(state, false); }
void BM_BareOpenH264WithLibyuv(benchmark::State& state) { run_bare_openh264(state, true); }
BENCHMARK(BM_BareOpenH264)->Unit(benchmark::kMillisecond)->Iterations(300);
BENCHMARK(BM_BareOpenH264WithLibyuv)->Unit(benchmark::kMillisecond)->Iterations(300);

}  // namespace

int main(int argc, char** argv) {
    (void)frames();  // made once, outside every timing
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
