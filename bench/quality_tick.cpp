// The quality tick at its most expensive: a 16-rung ladder searched from the
// bottom for a climb that no rung allows, and a receiver report whose round
// trips are judged as a possible longer path on every tick, with log lines
// off. The tick is meant to stay under 20 µs and to allocate nothing. Beside
// it, one tick of the session's control task with debug lines on.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>

#include "base/log/filter.hpp"
#include "base/log/log.hpp"
#include "base/runtime/channel.hpp"
#include "core/quality/quality/controller.hpp"
#include "core/session/quality_task/control_task.hpp"

namespace {
std::atomic<std::size_t> g_allocations{0};
}  // namespace

void* operator new(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace halvern;
using namespace halvern::core;

struct NullSink final : log::Sink {
    void write(const log::Record&) override {}
};

quality::QualityPolicy sixteen_rungs() {
    quality::QualityPolicy p = quality::builtin_quality_policy();
    p.ladder = {{2160, 60}, {2160, 30}, {1440, 60}, {1440, 30}, {1080, 60}, {1080, 30}, {900, 30}, {720, 60},
                {720, 30},  {540, 30},  {480, 30},  {360, 30},  {360, 15},  {240, 30},  {240, 15},  {144, 8}};
    return p;
}

// Round trips past a 40 ms baseline's clean line but under its inflation
// line, never flat: the run stays at four and is judged on 27 ticks of 30,
// and no brake cuts (a brake would stop the climb search). One report in 30
// renews the baseline before the ring of 30 forgets it.
std::uint32_t rtt_at(std::size_t i) {
    constexpr std::uint32_t kPast[] = {90, 120, 100, 130};
    return i % 30 == 0 ? 40 : kPast[i % 4];
}

void BM_QualityTickWorstCase(benchmark::State& state) {
    log::set_filter(log::Filter(log::Level::Off));
    quality::QualityController c(sixteen_rungs(), 15, quality::QualityChoice{});
    for (std::uint32_t rtt : {40u, 40u, 40u}) c.receiver.rtt_window.push(rtt);
    c.receiver.feedback_seen = true;
    quality::TickInput in{.has_frame_stats = true, .frame_qp = 25, .estimate_kbps = 150, .produced_kbps = 140,
                          .egress_kbps = 140, .qp_frames = 6, .encoder_floor_kbps = 165, .encode_ms = 3,
                          .spend = 0.9f, .fps = 8};
    std::size_t i = 0;
    for (int w = 0; w < 50; ++w) {
        in.report = quality::ReceiverReport{rtt_at(static_cast<std::size_t>(w)), true, 0, 0};
        (void)quality::quality_tick(c, in);
    }
    const std::size_t before = g_allocations.load();
    for (auto _ : state) {
        in.report = quality::ReceiverReport{rtt_at(i++), true, 0, 0};
        auto moved = quality::quality_tick(c, in);
        benchmark::DoNotOptimize(moved);
    }
    state.counters["allocations"] =
        benchmark::Counter(static_cast<double>(g_allocations.load() - before), benchmark::Counter::kAvgIterations);
    state.counters["rung"] = static_cast<double>(c.ladder.rung_index);
    state.counters["braked"] = c.receiver.brake ? 1 : 0;
    state.counters["run"] = static_cast<double>(c.receiver.path_step_run.count);
}
BENCHMARK(BM_QualityTickWorstCase);

void BM_ControlTaskTickDebugOn(benchmark::State& state) {
    log::set_filter(log::Filter(log::Level::Debug));
    log::add_sink(std::make_shared<NullSink>());
    auto [tx, rx] = base::rt::channel<control::PeerControl>(control::kPeerControlCapacity);
    auto gauges = std::make_shared<control::PeerGauges>();
    auto counters = std::make_shared<encode::PipelineCounters>();
    auto inputs = std::make_shared<control::ControlInputs>();
    base::Instant now = base::Instant{} + std::chrono::hours(1);
    control::ControlTask task(control::ControlTaskSetup{
        .session = "bench",
        .controller = quality::QualityController(sixteen_rungs(), 15, quality::QualityChoice{}),
        .hold_tracker = {},
        .session_ending = std::make_shared<std::atomic<bool>>(false),
        .targets = std::make_shared<capture::PipelineControls>(),
        .counters = counters,
        .inputs = inputs,
        .viewer_delivery = std::make_shared<viewer_report::ViewerDelivery>(),
        .viewer_figures = std::make_shared<viewer_report::ViewerFigures>(),
        .hold = std::make_shared<bg_hold::BackgroundHold>("bench", std::make_shared<std::atomic<bool>>(false)),
        .peer = std::move(tx),
        .pin_slot = std::make_shared<std::atomic<std::int32_t>>(-1),
        .gauges = gauges,
        .capture_record = std::make_shared<encode::PipelineGauges>(),
        .keyframe_wanted = std::make_shared<std::atomic<bool>>(false),
        .game_status = std::make_shared<capture::GameStatus>(),
        .summary = nullptr,
        .journal = nullptr,
        .session_start = now,
        .calibration_start = std::nullopt,
        .max_qp = 51.0f,
        .first_desired_kbps = 2000,
        .first_path_kind = quality::PathKind::Host,
    });
    task.start(now);
    std::uint64_t n = 0;
    for (auto _ : state) {
        ++n;
        counters->encoded_bytes.fetch_add(5000);
        counters->delta_qp_sum.fetch_add(150);
        counters->delta_qp_count.fetch_add(6);
        gauges->bytes_sent.fetch_add(5000);
        inputs->estimate_kbps.store(150);
        inputs->egress.publish(control::EgressReport{.rtt_ms = rtt_at(n), .loss_hundredths_pct = 0});
        benchmark::DoNotOptimize(task.tick(now += std::chrono::milliseconds(200)));
    }
    log::clear_sinks();
}
BENCHMARK(BM_ControlTaskTickDebugOn);

}  // namespace

BENCHMARK_MAIN();
