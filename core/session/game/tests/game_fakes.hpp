#pragma once
// A scripted finder and window-capture starter for the game capture loop.

#include <deque>
#include <memory>
#include <vector>

#include "core/session/game/game_capture.hpp"

namespace halvern::core::game::testing {

struct FakeFinder final : capture::GameWindowFinder {
    base::Result<std::vector<WindowFacts>> windows = std::vector<WindowFacts>{};
    base::Result<capture::WindowGeometry> geometry = [] {
        capture::WindowGeometry g;
        g.bounds = g.client = {0, 0, 1280, 720};
        g.window_dpi = g.monitor_dpi = 96;
        return g;
    }();
    int passes = 0;

    base::Result<std::vector<WindowFacts>> find_game_window(const config::GameBinding&) override {
        ++passes;
        return windows;
    }
    base::Result<capture::WindowGeometry> game_window_geometry(WindowHandle) override { return geometry; }
};

struct LiveState {
    capture::WindowCaptureRequest request;
    bool finished = false;
    bool stopped = false;
    std::optional<std::string> end_reason;
    std::deque<capture::RetainedFrameOutcome> retained;
    int retained_reads = 0;

    // A fresh frame of this capture through the gate.
    capture::GateOutcome deliver(std::uint32_t w = 64, std::uint32_t h = 32) {
        return request.gate->offer_frame(request.generation,
                                         capture::CapturedFrame{std::vector<std::uint8_t>(std::size_t{w} * h * 4, 7), 5, w, h});
    }
};

struct FakeLive final : capture::LiveWindowCapture {
    std::shared_ptr<LiveState> state;
    bool window_capture_finished() override { return state->finished || state->stopped; }
    std::optional<std::string> stop_window_capture() override {
        if (state->stopped) return std::nullopt;
        state->stopped = true;
        return state->end_reason;
    }
    capture::RetainedFrameOutcome read_retained_frame(base::Instant) override {
        ++state->retained_reads;
        if (state->retained.empty()) return capture::NothingRetained{};
        auto out = state->retained.front();
        if (state->retained.size() > 1) state->retained.pop_front();
        return out;
    }
};

struct FakeStarter final : capture::WindowCaptureStarter {
    std::deque<std::optional<std::string>> failures;  // a text fails that start
    std::vector<std::shared_ptr<LiveState>> started;
    int attempts = 0;

    base::Result<std::unique_ptr<capture::LiveWindowCapture>> start_window_capture(
        const capture::WindowCaptureRequest& request) override {
        ++attempts;
        if (!failures.empty()) {
            auto f = failures.front();
            failures.pop_front();
            if (f) return base::fail(*f);
        }
        auto state = std::make_shared<LiveState>();
        state->request = request;
        started.push_back(state);
        auto live = std::make_unique<FakeLive>();
        live->state = state;
        return std::unique_ptr<capture::LiveWindowCapture>(std::move(live));
    }
};

inline WindowFacts game_window(WindowHandle h, std::uint32_t pid = 40) {
    WindowFacts f;
    f.hwnd = h;
    f.pid = pid;
    f.cls = "FooWnd";
    f.exe_name = "foo.exe";
    f.exe_path = capture::ExeRead{"C:\\Games\\foo.exe"};
    f.visible = true;
    f.area = 1280 * 720;
    return f;
}

inline const config::GameBinding kFoo{"C:\\Games\\foo.exe", "FooWnd", "Foo"};

}  // namespace halvern::core::game::testing
