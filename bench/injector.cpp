// One event through the injector with game-only mode on (the guard, the key
// log and the reach watch before the device) beside the device router alone
// on the same simulated device, in the same run: "m", "r" and "k".

#include <benchmark/benchmark.h>

#include <memory>

#include "input/lib/backend.hpp"

namespace {

using namespace halvern;
namespace in = protocol::input;

constexpr platform::WindowId kGame = 0x100;
constexpr std::uint32_t kGamePid = 40;

struct Desk {
    base::ManualClock clock;
    platform::SimInputInjection system;
    platform::SimCursorSystem cursor;
    platform::SimProcessQuery processes;
    platform::SimInputWindows windows;
    platform::SimDesktopSystem desktop;
    input::ReportLimits limits;
    platform::SimFakerInputDevice* device = nullptr;
    std::unique_ptr<input::InputBackend> backend;
    input::GameShown game{{0, 0, 1920, 1080}, kGame, kGamePid};

    Desk() {
        processes.windows = {{kGame, kGamePid}};
        windows.areas = {{{0, 0, 1920, 1080}, {kGame, kGame}}};
        windows.foreground = kGame;
        cursor.foreground = kGame;
        input::InputBackend::Parts parts;
        parts.system = &system;
        parts.cursor = &cursor;
        parts.processes = &processes;
        parts.windows = &windows;
        parts.clock = &clock;
        parts.repeat_thread = [](std::string, std::function<void()>) -> base::Result<void> { return {}; };
        parts.find_fakerinput_device = [this](const input::SharedHandles&) -> input::ProbeOutcome {
            auto io = std::make_unique<platform::SimFakerInputDevice>();
            device = io.get();
            return std::make_unique<input::FakerInputConnection>(std::move(io), desktop, limits);
        };
        backend = std::make_unique<input::InputBackend>(std::move(parts));
        backend->backend_session_start();
    }
    // Drops the device's recorded reports now and then, under its lock.
    void trim(input::FakerInputConnection& c) {
        std::lock_guard lock(c.backend);
        if (device->reports.size() > 4096) device->reports.clear();
    }
};

// Past the 30 ms shortest tap, so that no release waits in the queue.
constexpr auto kStep = std::chrono::milliseconds(40);

std::vector<protocol::InputMessage> events_of(int kind) {
    switch (kind) {
        case 0: return {in::Move{0.25, 0.25}, in::Move{0.75, 0.75}};
        case 1: return {in::Rel{3, -2, 1, 0.5, 0.5}, in::Rel{-3, 2, 2, 0.5, 0.5}};
        default: return {in::Key{1, "KeyA", std::nullopt, protocol::Mods{}, protocol::KeyOrigin::None},
                         in::Key{0, "KeyA", std::nullopt, protocol::Mods{}, protocol::KeyOrigin::None}};
    }
}

void BM_ApplyInputGameOnly(benchmark::State& state) {
    Desk desk;
    const auto events = events_of(static_cast<int>(state.range(0)));
    const std::optional<input::GameTarget> target = desk.game;
    std::size_t i = 0;
    for (auto _ : state) {
        auto r = desk.backend->apply_input(events[i++ % events.size()], target);
        benchmark::DoNotOptimize(r);
        desk.clock.advance(kStep);
        if (i % 1024 == 0) desk.backend->with_device([&](input::FakerInputConnection* c) { desk.trim(*c); });
    }
}
BENCHMARK(BM_ApplyInputGameOnly)->Arg(0)->Arg(1)->Arg(2)->ArgNames({"m0_r1_k2"});

void BM_RouteDeviceEventAlone(benchmark::State& state) {
    Desk desk;
    const auto events = events_of(static_cast<int>(state.range(0)));
    std::size_t i = 0;
    // The same coordinate space as the game-only dispatch sets.
    desk.backend->handles().cursor_sync->set_coordinate_space(input::CoordinateSpace{0, 0, 1920, 1080}, desk.clock.now());
    desk.backend->with_device([&](input::FakerInputConnection* c) {
        const auto& h = desk.backend->handles();
        // The route the dispatch builds: the key repeat is told of presses
        // through the driver where the system does not repeat keys itself.
        input::KeyRepeat* repeat = desk.backend->system().system_repeats_keys() ? nullptr : h.repeat.get();
        input::DeviceRoute route{c->state, desk.backend->system(), *h.cursor_sync, desk.cursor, repeat, nullptr};
        for (auto _ : state) {
            {
                std::lock_guard lock(c->backend);
                auto r = input::route_device_event(route, events[i++ % events.size()], desk.clock.now());
                benchmark::DoNotOptimize(r);
            }
            desk.clock.advance(kStep);
            if (i % 1024 == 0) desk.trim(*c);
        }
    });
}
BENCHMARK(BM_RouteDeviceEventAlone)->Arg(0)->Arg(1)->Arg(2)->ArgNames({"m0_r1_k2"});

}  // namespace
BENCHMARK_MAIN();
