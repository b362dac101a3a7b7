#include "capture/game/window_capturer.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/log/capture_sink.hpp"
#include "encode/scale.hpp"

namespace halvern::capture {
namespace {

using namespace std::chrono_literals;

// A window that shows nothing and may close.
struct QuietSource final : platform::WindowSource {
    std::shared_ptr<std::atomic<bool>> closed;
    base::Result<platform::FrameWait> wait(std::chrono::milliseconds d) override {
        if (closed->load()) return platform::FrameWait::closed;
        std::this_thread::sleep_for(std::min(d, std::chrono::milliseconds(5)));
        return platform::FrameWait::timed_out;
    }
    base::Result<std::pair<std::uint32_t, std::uint32_t>> picture_size() override { return std::pair{2u, 2u}; }
    base::Result<platform::WindowRects> rects() override { return platform::WindowRects{}; }
    base::Result<void> read(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                            std::vector<std::uint8_t>&) override {
        return {};
    }
    base::Result<void> retain(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) override { return {}; }
    base::Result<platform::ReadPoll> read_retained(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                                                   std::vector<std::uint8_t>&) override {
        return platform::ReadPoll::done;
    }
    void drop_retained() override {}
};

class Starter : public ::testing::Test {
protected:
    Starter() {
        deps_.notes = &notes_;
        deps_.probe = [this](WindowHandle) {
            ++probes_;
            StartProbeReport r;
            r.steps_ok = {"D3D11CreateDevice"};
            r.failed_step = "CreateForWindow";
            r.error = "BadWindow";
            return r;
        };
        deps_.open_source = [this](const platform::WindowOpen&)
            -> base::Result<std::unique_ptr<platform::WindowSource>> {
            if (!failures_.empty()) {
                auto f = failures_.front();
                failures_.erase(failures_.begin());
                return base::fail(f);
            }
            auto s = std::make_unique<QuietSource>();
            s->closed = closed_;
            return std::unique_ptr<platform::WindowSource>(std::move(s));
        };
        auto [tx, rx] = capture_channel();
        rx_.emplace(std::move(rx));
        request_.gate = std::make_shared<FrameGate>(tx);
        request_.controls = std::make_shared<PipelineControls>();
        request_.status = std::make_shared<GameStatus>();
        request_.hwnd = 0x42;
        request_.generation = 1;
    }

    static WindowCaptureDeps with_box_filter() {
        WindowCaptureDeps deps;
        deps.scalers = encode::box_filter_scalers();
        return deps;
    }

    OptionNotes notes_;
    WindowCaptureDeps deps_ = with_box_filter();
    int probes_ = 0;
    std::vector<base::Error> failures_;
    std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
    WindowCaptureRequest request_;
    std::optional<CaptureReceiver> rx_;
};

TEST_F(Starter, AWindowThatIsGoneNamesItsItemErrorAndIsNotProbed) {
    failures_.push_back(base::Error("XGetWindowAttributes: the window is gone").context(std::string(platform::kWindowItemContext)));
    SystemWindowCaptureStarter starter(deps_);
    auto r = starter.start_window_capture(request_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              "the window's capture item could not be made: CreateForWindow: XGetWindowAttributes: the window is gone");
    EXPECT_EQ(probes_, 0);
}

TEST_F(Starter, TheSameFailureIsProbedOnceUntilAStartSucceeds) {
    log::ScopedCapture logs;
    failures_ = {base::Error("the X server has no Composite"), base::Error("the X server has no Composite")};
    SystemWindowCaptureStarter starter(deps_);
    EXPECT_FALSE(starter.start_window_capture(request_));
    EXPECT_FALSE(starter.start_window_capture(request_));
    EXPECT_EQ(probes_, 1);
    EXPECT_EQ(logs->count("game window capture: the same start failure again; already probed"), 1u);
    EXPECT_EQ(logs->count("game capture: WGC start probe: the step-by-step start of the same window fails at "
                          "CreateForWindow: BadWindow"),
              1u);

    auto live = starter.start_window_capture(request_);
    ASSERT_TRUE(live);
    auto again = logs->find("halvern_capture::game",
                            "game window capture started again: the start probe may run again on the next failure");
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].field_text("probed"), "1");
    EXPECT_EQ(starter.probed(), 0u);
    EXPECT_FALSE((*live)->window_capture_finished());
    EXPECT_EQ((*live)->stop_window_capture(), std::nullopt);
    EXPECT_TRUE((*live)->window_capture_finished());
}

TEST_F(Starter, ACaptureThatEndedByItselfSaysWhyOnce) {
    SystemWindowCaptureStarter starter(deps_);
    auto live = starter.start_window_capture(request_);
    ASSERT_TRUE(live);
    closed_->store(true);
    for (int i = 0; i < 2000 && !(*live)->window_capture_finished(); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE((*live)->window_capture_finished());
    EXPECT_EQ((*live)->stop_window_capture(), "the window's capture item closed, or its frame consumer is gone");
    EXPECT_EQ((*live)->stop_window_capture(), std::nullopt);
    EXPECT_TRUE(std::holds_alternative<RetainUnusable>((*live)->read_retained_frame(base::Instant{})));
}

}  // namespace
}  // namespace halvern::capture
