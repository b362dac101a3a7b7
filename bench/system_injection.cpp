// One relative move through the system injection to a private X server,
// beside the bare XTest call and flush it comes down to, in the same run.

#include <benchmark/benchmark.h>

#include <memory>

#include "base/time.hpp"
#include "input/imp/system_injection.hpp"
#include "platform/testing/xvfb.hpp"

// After ours: X's macros (None) would clash with their names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace {

using namespace halvern;

platform::Xvfb* server() {
    static std::unique_ptr<platform::Xvfb> s = platform::Xvfb::start();
    return s.get();
}

void BM_RelativeMoveThroughSendinputApply(benchmark::State& state) {
    if (!server()) {
        state.SkipWithError("Xvfb is not available");
        return;
    }
    auto system = platform::open_xtest_injection(server()->display());
    if (!system) {
        state.SkipWithError("no XTest");
        return;
    }
    input::SystemInjection inj(**system, base::system_clock(), std::make_shared<input::SystemHeldInput>(),
                               std::make_shared<input::RelativeCarry>(), nullptr, nullptr);
    const protocol::InputMessage rel = protocol::input::Rel{0.002, -0.002, {}, {}, {}};
    const protocol::InputMessage back = protocol::input::Rel{-0.002, 0.002, {}, {}, {}};
    bool flip = false;
    for (auto _ : state) {
        inj.sendinput_apply(flip ? back : rel);
        flip = !flip;
    }
}
BENCHMARK(BM_RelativeMoveThroughSendinputApply);

void BM_BareXTestRelativeMotion(benchmark::State& state) {
    if (!server()) {
        state.SkipWithError("Xvfb is not available");
        return;
    }
    ::Display* d = XOpenDisplay(server()->display().c_str());
    bool flip = false;
    for (auto _ : state) {
        XTestFakeRelativeMotionEvent(d, flip ? -4 : 4, flip ? 2 : -2, CurrentTime);
        XFlush(d);
        flip = !flip;
    }
    XCloseDisplay(d);
}
BENCHMARK(BM_BareXTestRelativeMotion);

}  // namespace

BENCHMARK_MAIN();
