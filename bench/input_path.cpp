// The agent's side of the viewer's pointer moves, on a private X server,
// hop by hop and whole, beside the bare XTest floor in the same run:
//
//   floor      XTestFakeMotionEvent for each move, one XFlush a batch;
//   hops       the contract's reading of one "m", the hand-over to the
//              injector (the runtime's block-in-place that a task took per
//              message, and the injection lane that replaced it), the
//              injector's call down to the XTest request (a move, and a key
//              press or release), the X server's answer (one XSync);
//   whole      message bytes in through the input path (contract, drain,
//              gate, lane, injector, XTest) until the lane has written the
//              batch's requests.
//
// A batch is 64 moves: what a 1,000 Hz mouse sends in 64 ms, or what piles
// up behind one slow call. Counters give the time per move.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/src/start/wiring/system_input.hpp"
#include "base/runtime/in_place.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/task.hpp"
#include "core/session/session/injection_lane.hpp"
#include "core/session/session/input_path.hpp"
#include "platform/testing/xvfb.hpp"

// After ours: X's macros (None) would clash with their names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace {

using namespace halvern;
namespace in = protocol::input;

constexpr int kBatch = 64;

platform::Xvfb* server() {
    static std::unique_ptr<platform::Xvfb> s = platform::Xvfb::start();
    return s.get();
}

// 64 moves across the screen and back, as the page writes them.
const std::vector<std::string>& move_texts() {
    static const std::vector<std::string> texts = [] {
        std::vector<std::string> out;
        for (int i = 0; i < kBatch; ++i) {
            out.push_back(fmt::format(R"({{"t":"m","x":{:.16f},"y":0.6212962962962963}})", 0.1 + 0.8 * i / kBatch));
        }
        return out;
    }();
    return texts;
}

// Seconds per move, shown with its SI prefix.
void per_move(benchmark::State& state) {
    state.counters["per_move"] =
        benchmark::Counter(kBatch, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_Floor_XTestMotionAndOneFlush(benchmark::State& state) {
    if (!server()) return state.SkipWithError("Xvfb is not available");
    Display* d = XOpenDisplay(server()->display().c_str());
    if (d == nullptr) return state.SkipWithError("no display");
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) XTestFakeMotionEvent(d, -1, 192 + i * 24, 670, CurrentTime);
        XFlush(d);
    }
    XSync(d, False);
    XCloseDisplay(d);
    per_move(state);
}
BENCHMARK(BM_Floor_XTestMotionAndOneFlush)->UseRealTime();

void BM_Hop_ContractRead(benchmark::State& state) {
    const auto& texts = move_texts();
    std::size_t i = 0;
    for (auto _ : state) {
        auto m = core::session::read_input_message(texts[i++ % texts.size()]);
        benchmark::DoNotOptimize(m);
    }
}
BENCHMARK(BM_Hop_ContractRead);

// What one message cost a task before the lane: a block-in-place on a
// runtime worker around an injection that itself takes no time.
void BM_Hop_BlockInPlaceOnAWorker(benchmark::State& state) {
    base::rt::Runtime runtime({.workers = 2, .name = "bench"});
    for (auto _ : state) {
        auto done = runtime.spawn("caller", []() -> base::rt::Awaitable<void> {
            for (int i = 0; i < 8; ++i) base::rt::block_in_place([] {});
            co_return;
        }());
        (void)done.blocking_join();
    }
    state.counters["per_call"] =
        benchmark::Counter(8, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Hop_BlockInPlaceOnAWorker)->Unit(benchmark::kMillisecond)->UseRealTime();

// The lane's hand-over: a batch offered, taken and run on the lane's
// thread by an injection that takes no time.
void BM_Hop_LaneHandOver(benchmark::State& state) {
    std::atomic<int> done{0};
    core::session::InjectionLane lane("s1", 1024, [&](const protocol::InputMessage&) {
        done.fetch_add(1, std::memory_order_release);
        return true;
    });
    const protocol::InputMessage move = in::Move{0.5, 0.5};
    int sent = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) (void)lane.offer(move, false);
        sent += kBatch;
        while (done.load(std::memory_order_acquire) < sent) {
        }
    }
    per_move(state);
}
BENCHMARK(BM_Hop_LaneHandOver)->UseRealTime();

struct Desk {
    std::shared_ptr<app::startup::SystemInput> system;
    std::shared_ptr<input::SessionPorts> ports;

    static Desk* get() {
        static std::unique_ptr<Desk> desk = []() -> std::unique_ptr<Desk> {
            if (!server()) return nullptr;
            auto d = std::make_unique<Desk>();
            d->system = std::make_shared<app::startup::SystemInput>(server()->display());
            d->ports = app::startup::SystemInput::ports(d->system);
            d->ports->backend_session_start();
            return d;
        }();
        return desk.get();
    }
};

// The injector's call for one move: the backend, the system path and the
// XTest request with its flush.
void BM_Hop_InjectorCallToXTest(benchmark::State& state) {
    Desk* desk = Desk::get();
    if (!desk) return state.SkipWithError("Xvfb is not available");
    std::vector<protocol::InputMessage> moves;
    for (const auto& t : move_texts()) moves.push_back(*core::session::read_input_message(t));
    for (auto _ : state) {
        for (const auto& m : moves) benchmark::DoNotOptimize(desk->ports->apply_input(m, std::nullopt));
    }
    per_move(state);
}
BENCHMARK(BM_Hop_InjectorCallToXTest)->UseRealTime();

// The injector's call for one key press or release (of a key the server
// does not act on), down to its XTest request with its flush.
void BM_Hop_InjectorKeyToXTest(benchmark::State& state) {
    Desk* desk = Desk::get();
    if (!desk) return state.SkipWithError("Xvfb is not available");
    in::Key key;
    key.code = "KeyA";
    key.d = 1;
    const protocol::InputMessage down = key;
    key.d = 0;
    const protocol::InputMessage up = key;
    for (auto _ : state) {
        for (int i = 0; i < kBatch / 2; ++i) {
            benchmark::DoNotOptimize(desk->ports->apply_input(down, std::nullopt));
            benchmark::DoNotOptimize(desk->ports->apply_input(up, std::nullopt));
        }
    }
    state.counters["per_key"] =
        benchmark::Counter(kBatch, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Hop_InjectorKeyToXTest)->UseRealTime();

// The X server's answer: one round trip on a connection of its own.
void BM_Hop_XServerRoundTrip(benchmark::State& state) {
    if (!server()) return state.SkipWithError("Xvfb is not available");
    Display* d = XOpenDisplay(server()->display().c_str());
    if (d == nullptr) return state.SkipWithError("no display");
    for (auto _ : state) XSync(d, False);
    XCloseDisplay(d);
}
BENCHMARK(BM_Hop_XServerRoundTrip)->UseRealTime();

// A session's input path onto the desk's injector; a lane of `lane_bound`
// when above 0.
std::unique_ptr<core::session::InputPath> path_on(Desk& desk, std::size_t lane_bound, base::Instant now) {
    core::session::InputPathParts parts;
    parts.session = "s1";
    parts.input = std::make_shared<core::input_session::InputSession>(desk.ports, std::nullopt, nullptr, nullptr);
    parts.pointer_evidence = std::make_shared<encode::PipelineGauges>();
    parts.lane_bound = lane_bound;
    return std::make_unique<core::session::InputPath>(std::move(parts), now);
}

std::vector<std::span<const std::uint8_t>> move_bytes() {
    std::vector<std::span<const std::uint8_t>> bytes;
    for (const auto& t : move_texts()) bytes.emplace_back(reinterpret_cast<const std::uint8_t*>(t.data()), t.size());
    return bytes;
}

// The whole agent-side path: bytes in, the lane's XTest requests written.
// Arg 0 injects in the caller (no lane), arg 1 through the lane.
void BM_Whole_MessageBytesToXTest(benchmark::State& state) {
    Desk* desk = Desk::get();
    if (!desk) return state.SkipWithError("Xvfb is not available");
    auto now = std::chrono::steady_clock::now();
    auto path = path_on(*desk, state.range(0) != 0 ? 1024 : 0, now);
    auto counters = path->parts().counters;
    const auto bytes = move_bytes();
    std::uint64_t sent = counters->moves.load();
    for (auto _ : state) {
        for (const auto& b : bytes) {
            // 1 ms apart: a 1,000 Hz mouse, never a stall.
            now += std::chrono::milliseconds(1);
            benchmark::DoNotOptimize(path->on_message(b, now));
        }
        sent += kBatch;
        while (counters->moves.load(std::memory_order_acquire) < sent) {
        }
    }
    path->stop_injection();
    per_move(state);
}
BENCHMARK(BM_Whole_MessageBytesToXTest)->Arg(0)->Arg(1)->ArgNames({"lane"})->UseRealTime();

// The same path as a task took it before the lane: on a runtime worker,
// each message's injection under its own block-in-place.
void BM_Whole_OnAWorkerBlockInPlaceEach(benchmark::State& state) {
    Desk* desk = Desk::get();
    if (!desk) return state.SkipWithError("Xvfb is not available");
    auto now = std::chrono::steady_clock::now();
    auto path = path_on(*desk, 0, now);
    const auto bytes = move_bytes();
    base::rt::Runtime runtime({.workers = 2, .name = "bench"});
    for (auto _ : state) {
        auto done = runtime.spawn("input-events", [&]() -> base::rt::Awaitable<void> {
            for (const auto& b : bytes) {
                now += std::chrono::milliseconds(1);
                benchmark::DoNotOptimize(path->on_message(b, now));
            }
            co_return;
        }());
        (void)done.blocking_join();
    }
    per_move(state);
}
BENCHMARK(BM_Whole_OnAWorkerBlockInPlaceEach)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace
BENCHMARK_MAIN();
