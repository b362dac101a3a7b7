// A session's input path for the viewer's "m" and "k" (the contract's
// checks, the backlog drain, the input gate and an injector that does
// nothing) next to the message's decoding alone; and the frames a stuck
// encode thread leaves queued by a 1080p60 capture over 15 s, on the
// session's two-frame channel against a channel without a bound.
#include <benchmark/benchmark.h>

#include <deque>
#include <memory>
#include <string_view>

#include "capture/capturer/capture_channel.hpp"
#include "core/session/session/input_path.hpp"
#include "protocol/input_message.hpp"

namespace {

using namespace halvern;

constexpr std::string_view kMove = R"({"t":"m","x":0.4817708333333333,"y":0.6212962962962963})";
constexpr std::string_view kKey =
    R"({"t":"k","d":1,"code":"KeyW","key":"w","mods":{"ctrl":false,"alt":false,"shift":true,"meta":false},"src":"cell"})";

class NoopInjector final : public core::input_session::Injector {
public:
    base::Result<void> apply_input(const protocol::InputMessage&, const core::input_session::InputContext&) override {
        return {};
    }
    void backend_session_start() override {}
    void backend_session_end() override {}
    void release_all() override {}
    bool reads_cursor() override { return true; }
    bool classify_key_press(const protocol::InputMessage&, const core::input_session::InputContext&) override {
        return true;
    }
};

void BM_DecodeAlone(benchmark::State& state, std::string_view text) {
    for (auto _ : state) {
        auto m = protocol::decode_input_message(text);
        benchmark::DoNotOptimize(m);
    }
}

void BM_InputPath(benchmark::State& state, std::string_view text) {
    core::session::InputPathParts parts;
    parts.session = "s1";
    parts.input = std::make_shared<core::input_session::InputSession>(std::make_shared<NoopInjector>(), std::nullopt,
                                                                      nullptr, nullptr);
    parts.pointer_evidence = std::make_shared<encode::PipelineGauges>();
    auto now = std::chrono::steady_clock::now();
    core::session::InputPath path(std::move(parts), now);
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    for (auto _ : state) {
        // 8 ms apart: a steady stream, never a stall.
        now += std::chrono::milliseconds(8);
        benchmark::DoNotOptimize(path.on_message(bytes, now));
    }
}

BENCHMARK_CAPTURE(BM_DecodeAlone, m, kMove);
BENCHMARK_CAPTURE(BM_InputPath, m, kMove);
BENCHMARK_CAPTURE(BM_DecodeAlone, k, kKey);
BENCHMARK_CAPTURE(BM_InputPath, k, kKey);

constexpr std::size_t kFrameBytes = std::size_t{1920} * 1080 * 4;
constexpr int kFrames = 15 * 60;

// The session's channel: every frame is a real 8 MB picture; the peak is
// what the channel held at most.
void BM_StuckEncoderBounded(benchmark::State& state) {
    std::size_t peak = 0;
    for (auto _ : state) {
        auto [tx, rx] = capture::capture_channel();
        for (int i = 0; i < kFrames; ++i) {
            capture::CapturedFrame frame;
            frame.data.resize(kFrameBytes);
            (void)tx.send(std::move(frame));
            peak = std::max(peak, rx.len() * kFrameBytes);
        }
    }
    state.counters["peak_MiB"] = static_cast<double>(peak) / (1 << 20);
}

// A channel without a bound holds every frame; the frames are counted, not
// allocated (they would need some 7 GB).
void BM_StuckEncoderUnbounded(benchmark::State& state) {
    std::size_t peak = 0;
    for (auto _ : state) {
        std::deque<std::size_t> queued;
        std::size_t held = 0;
        for (int i = 0; i < kFrames; ++i) {
            queued.push_back(kFrameBytes);
            held += kFrameBytes;
            peak = std::max(peak, held);
        }
        benchmark::DoNotOptimize(queued);
    }
    state.counters["peak_MiB"] = static_cast<double>(peak) / (1 << 20);
}

BENCHMARK(BM_StuckEncoderBounded)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_StuckEncoderUnbounded)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
BENCHMARK_MAIN();
