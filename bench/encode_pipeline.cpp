// The whole encode loop at 1080p60 for a few seconds of real time: a capturer
// sending generated desktop frames at 60 a second into the real capture
// channel, the real encoder, and a peer that takes every frame at once. Run
// it under `taskset -c 0,1` for the two-core figure. Reports frames encoded a
// second, withheld, paced, stale, and the encode time's 95th percentile.

#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "bench/desktop_frames.hpp"
#include "core/session/encode_loop/encode_loop.hpp"
#include "core/session/summary/summary.hpp"
#include "encode/h264_encoder.hpp"

namespace {

using namespace halvern;

class PacedCapturer final : public capture::Capturer {
public:
    explicit PacedCapturer(const std::vector<capture::CapturedFrame>& frames) : frames_(frames) {}
    ~PacedCapturer() override { stop(); }
    base::Result<void> start(capture::CaptureSender sender, capture::ControlsHandle) override {
        running_ = true;
        thread_ = std::thread([this, sender] {
            auto next = std::chrono::steady_clock::now();
            const auto origin = next;
            for (std::uint32_t t = 0; running_; ++t) {
                capture::CapturedFrame f = frames_[t % frames_.size()];
                f.capture_ms = capture::capture_ms_since(origin, std::chrono::steady_clock::now());
                if (sender.send(std::move(f)) == capture::SendOutcome::consumer_gone) return;
                next += std::chrono::microseconds(16'667);
                std::this_thread::sleep_until(next);
            }
        });
        return {};
    }
    void stop() override {
        running_ = false;
        if (thread_.joinable()) thread_.join();
    }
    base::Result<void> status() override { return {}; }
    bool hold(bool) override { return false; }

private:
    const std::vector<capture::CapturedFrame>& frames_;
    std::atomic<bool> running_{false};
    std::thread thread_;
};

void BM_EncodeLoop1080p60(benchmark::State& state) {
    std::vector<capture::CapturedFrame> frames;
    for (std::uint32_t t = 0; t < 60; ++t) frames.push_back(bench::desktop(t));
    for (auto _ : state) {
        auto controls = std::make_shared<capture::PipelineControls>();
        controls->rung_height_bound = 1080;
        controls->rung_frame_rate = 60;
        controls->budget_kbps = 8000;
        auto counters = std::make_shared<encode::PipelineCounters>();
        auto gauges = std::make_shared<encode::PipelineGauges>();
        auto kf = std::make_shared<std::atomic<bool>>(false);
        auto stop = std::make_shared<std::atomic<bool>>(false);
        auto in_flight = std::make_shared<std::atomic<std::uint32_t>>(0);
        auto [ctx, crx] = capture::capture_channel();
        auto cell = std::make_shared<core::game_access::CaptureTarget>("bench", core::game_access::Desktop{});
        core::pipeline::CapturerFactories factories;
        factories.make_monitor_capturer = [&frames]() -> base::Result<std::unique_ptr<capture::Capturer>> {
            return std::unique_ptr<capture::Capturer>(std::make_unique<PacedCapturer>(frames));
        };
        auto first = std::make_unique<PacedCapturer>(frames);
        (void)first->start(ctx, controls);
        auto capturer = std::make_shared<core::pipeline::CapturerCell>(std::move(first));
        core::pipeline::SupervisorSetup sup;
        sup.target = {core::game_access::Desktop{}, factories, cell, nullptr, 0};
        sup.capturer = capturer;
        sup.make_encoder = encode::make_encoder;
        sup.frames = ctx;
        sup.controls = controls;
        sup.gauges = gauges;
        sup.keyframe_wanted = kf;
        auto [ftx, frx] = encode::frame_channel();
        std::thread peer([&in_flight, rx = std::move(frx)]() mutable {
            while (auto f = rx.blocking_recv()) in_flight->fetch_sub(static_cast<std::uint32_t>(f->data.size()));
        });
        core::pipeline::EncodeLoopSetup loop;
        loop.encoder = *encode::make_encoder();
        loop.frames = std::make_unique<core::pipeline::CaptureChannelQueue>(std::move(crx));
        loop.frame_sender = std::move(ftx);
        loop.frames_in_flight = in_flight;
        loop.transport_nacks = std::make_shared<std::atomic<std::uint64_t>>(0);
        loop.stop = stop;
        loop.controls = controls;
        loop.counters = counters;
        loop.supervisor = std::make_unique<core::pipeline::PipelineSupervisor>(std::move(sup), base::system_clock());
        loop.asks = std::make_shared<encode::KeyframeAskSlot>();
        loop.keyframe_wanted = kf;
        const auto seconds = 6.0;
        std::thread encode([&loop] { (void)core::pipeline::encode_loop(std::move(loop)); });
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        stop->store(true);
        encode.join();
        peer.join();
        std::array<std::uint64_t, encode::kEncodeHistogramBuckets> hist{};
        for (std::size_t i = 0; i < hist.size(); ++i) hist[i] = counters->encode_time_histogram[i].load();
        state.counters["encoded_per_s"] = static_cast<double>(counters->frames_encoded.load()) / seconds;
        state.counters["received_per_s"] = static_cast<double>(counters->frames_received.load()) / seconds;
        state.counters["withheld"] =
            static_cast<double>(counters->frames_withheld_by_queue.load() + counters->frames_withheld_by_drain.load());
        state.counters["paced"] = static_cast<double>(counters->frames_skipped_by_pacing.load());
        state.counters["stale"] = static_cast<double>(counters->frames_dropped_stale.load());
        state.counters["encode_p95_ms"] = core::summary::encode_ms_p95(hist).value_or(-1);
        state.counters["encode_avg_ms"] = static_cast<double>(counters->encode_time_sum_us.load()) / 1000.0 /
                                          static_cast<double>(std::max<std::uint64_t>(counters->encode_calls.load(), 1));
    }
}
BENCHMARK(BM_EncodeLoop1080p60)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
