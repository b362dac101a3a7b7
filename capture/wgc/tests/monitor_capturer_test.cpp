#include "capture/wgc/monitor_capturer.hpp"

#include <gtest/gtest.h>

#include "base/log/capture_sink.hpp"
#include "encode/scale.hpp"
#include "platform/testing/x11_draw.hpp"
#include "platform/testing/xvfb.hpp"

namespace halvern::capture {
namespace {

using std::chrono::seconds;

class MonitorCapture : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = platform::Xvfb::start().release(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        if (!server_) GTEST_SKIP() << "Xvfb is not available";
        draw_ = std::make_unique<platform::XDraw>(server_->display());
        ASSERT_TRUE(draw_->ok());
        controls_->rung_frame_rate = 60;
        controls_->rung_height_bound = 1080;
    }
    void TearDown() override {
        if (draw_) draw_->clear();
    }

    MonitorCaptureDeps deps() {
        MonitorCaptureDeps d;
        d.scalers = encode::box_filter_scalers();
        d.display = server_->display();
        d.notes = &notes_;
        d.exclusions = &exclusions_;
        return d;
    }

    static inline platform::Xvfb* server_ = nullptr;
    std::unique_ptr<platform::XDraw> draw_;
    ControlsHandle controls_ = std::make_shared<PipelineControls>();
    OptionNotes notes_;
    platform::CaptureExclusions exclusions_;
};

std::array<std::uint8_t, 4> pixel(const CapturedFrame& f, std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* q = f.data.data() + (static_cast<std::size_t>(y) * f.width + x) * 4;
    return {q[0], q[1], q[2], q[3]};
}

using Px = std::array<std::uint8_t, 4>;

TEST_F(MonitorCapture, SendsTheDrawnScreenThenNothingWhileItStandsStill) {
    log::ScopedCapture logs;
    draw_->window(40, 60, 100, 50, 0x336699);
    MonitorCapturer capturer(deps());
    auto [tx, rx] = capture_channel();
    ASSERT_TRUE(capturer.start(tx, controls_));
    EXPECT_TRUE(capturer.status());
    auto frame = rx.recv_until(std::chrono::steady_clock::now() + seconds(10));
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->width, 1920u);
    EXPECT_EQ(frame->height, 1080u);
    EXPECT_EQ(pixel(*frame, 40, 60), (Px{0x99, 0x66, 0x33, 0xff}));
    EXPECT_EQ(pixel(*frame, 139, 109), (Px{0x99, 0x66, 0x33, 0xff}));
    EXPECT_EQ(pixel(*frame, 140, 110), (Px{0, 0, 0, 0xff}));
    EXPECT_EQ(controls_->source_width.load(), 1920u);
    EXPECT_FALSE(rx.recv_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(150)));
    EXPECT_FALSE(capturer.hold(true));
    EXPECT_TRUE(capturer.status());  // a hold changes nothing

    capturer.stop();
    EXPECT_EQ(logs->count("WGC capture stopped"), 1u);
    auto after = capturer.status();
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().display(), "WGC capture is not running");
    auto sizes = logs->find("halvern_capture::wgc", "captured source size");
    ASSERT_EQ(sizes.size(), 1u);
    EXPECT_EQ(sizes[0].field_text("from"), "none");
    EXPECT_EQ(sizes[0].field_text("to"), "1920x1080");
    capturer.stop();  // again: nothing
    EXPECT_EQ(logs->count("WGC capture stopped"), 1u);
}

TEST_F(MonitorCapture, AnExcludedWindowIsBlackInEveryFrame) {
    draw_->window(40, 60, 100, 50, 0x336699);
    draw_->window(0, 0, 20, 20, 0xffffff);
    exclusions_.set(7, {50, 70, 20, 10});
    exclusions_.set(8, {-5, -5, 10, 10});  // partly off the screen
    MonitorCapturer capturer(deps());
    auto [tx, rx] = capture_channel();
    ASSERT_TRUE(capturer.start(tx, controls_));
    auto frame = rx.recv_until(std::chrono::steady_clock::now() + seconds(10));
    ASSERT_TRUE(frame);
    const Px drawn{0x99, 0x66, 0x33, 0xff};
    const Px black{0, 0, 0, 0xff};
    EXPECT_EQ(pixel(*frame, 49, 69), drawn);
    EXPECT_EQ(pixel(*frame, 50, 70), black);
    EXPECT_EQ(pixel(*frame, 69, 79), black);
    EXPECT_EQ(pixel(*frame, 70, 79), drawn);
    EXPECT_EQ(pixel(*frame, 69, 80), drawn);
    EXPECT_EQ(pixel(*frame, 4, 4), black);
    EXPECT_EQ(pixel(*frame, 5, 5), (Px{0xff, 0xff, 0xff, 0xff}));
    capturer.stop();
}

TEST_F(MonitorCapture, FramesAreScaledUnderTheHeightBound) {
    struct Row {
        std::uint32_t bound;
        std::uint32_t w, h;
    };
    for (Row row : {Row{540, 960, 540}, Row{0, 4, 2}, Row{719, 1278, 718}}) {
        controls_->rung_height_bound = row.bound;
        MonitorCapturer capturer(deps());
        auto [tx, rx] = capture_channel();
        ASSERT_TRUE(capturer.start(tx, controls_));
        auto frame = rx.recv_until(std::chrono::steady_clock::now() + seconds(10));
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->width, row.w) << row.bound;
        EXPECT_EQ(frame->height, row.h) << row.bound;
        EXPECT_EQ(frame->data.size(), std::size_t{row.w} * row.h * 4);
        capturer.stop();
    }
}

TEST_F(MonitorCapture, AGoneConsumerGetsOneMoreFrameThenTheCaptureEnds) {
    log::ScopedCapture logs;
    auto win = draw_->window(0, 0, 32, 32, 0xffffff);
    MonitorCapturer capturer(deps());
    auto [tx, rx] = capture_channel();
    ASSERT_TRUE(capturer.start(tx, controls_));
    ASSERT_TRUE(rx.recv_until(std::chrono::steady_clock::now() + seconds(10)));
    { auto gone = std::move(rx); }
    draw_->fill(win, 0, 0, 8, 8, 0x000000);
    ASSERT_TRUE(capturer.wait_for_end(seconds(10)));
    EXPECT_EQ(logs->count("frame consumer gone; stopping the capture"), 1u);
    auto first = capturer.status();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().display(),
              "WGC capture ended without being stopped (the captured monitor closed, or the frame consumer went away)");
    // Reported once; then not running.
    auto second = capturer.status();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().display(), "WGC capture is not running");
}

TEST_F(MonitorCapture, ADroppedCaptureOfAStillScreenEndsOnceItsConsumerIsGone) {
    auto [tx, rx] = capture_channel();
    std::weak_ptr<PipelineControls> seen = controls_;
    {
        auto capturer = std::make_unique<MonitorCapturer>(deps());
        ASSERT_TRUE(capturer->start(tx, controls_));
        ASSERT_TRUE(rx.recv_until(std::chrono::steady_clock::now() + seconds(10)));
    }  // dropped while running, never stopped
    controls_.reset();
    { auto gone = std::move(rx); }
    // The thread lets go of its controls when it ends, without a new frame.
    auto deadline = std::chrono::steady_clock::now() + seconds(10);
    while (!seen.expired() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(seen.expired());
}

TEST_F(MonitorCapture, ARefusedCursorSettingIsDroppedAndAFailedOpenNamesTheStart) {
    log::ScopedCapture logs;
    platform::SimCaptureSystem system;
    system.presence = {{"IsCursorCaptureEnabled", true}, {"IsBorderRequired", true}};
    auto d = deps();
    d.system = &system;
    std::vector<bool> cursor_asked;
    d.open_source = [&](const platform::MonitorOpen& open) -> base::Result<std::unique_ptr<platform::MonitorSource>> {
        cursor_asked.push_back(open.cursor);
        if (open.cursor) return base::fail(std::string(platform::kCursorToggleUnsupported));
        return platform::open_x11_monitor(open);
    };
    MonitorCapturer capturer(d);
    auto [tx, rx] = capture_channel();
    ASSERT_TRUE(capturer.start(tx, controls_));
    EXPECT_EQ(cursor_asked, (std::vector<bool>{true, false}));
    auto started = logs->find("halvern_capture::wgc", "WGC capture session started");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].field_text("attempt"), "2");
    capturer.stop();

    d.open_source = [](const platform::MonitorOpen&) -> base::Result<std::unique_ptr<platform::MonitorSource>> {
        return base::fail(base::Error("no monitor holds the screen point (0, 0)").context("get primary monitor"));
    };
    MonitorCapturer failing(d);
    auto r = failing.start(tx, controls_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "start WGC capture: get primary monitor: no monitor holds the screen point (0, 0)");
    EXPECT_EQ(failing.status().error().display(), "WGC capture is not running");
}

}  // namespace
}  // namespace halvern::capture

namespace halvern::capture {
namespace {

class FailingScaler final : public FrameScaler {
public:
    base::Result<FrameSize> scale_to_fit(std::span<const std::uint8_t>, std::uint32_t, std::uint32_t, std::uint32_t,
                                         std::vector<std::uint8_t>&) override {
        return base::fail(base::Error("out of memory").context("resize frame"));
    }
};

TEST_F(MonitorCapture, AFrameThatCannotBeScaledEndsTheCaptureWithItsError) {
    auto d = deps();
    d.scalers = [] { return std::make_unique<FailingScaler>(); };
    controls_->rung_height_bound = 540;  // a picture that must be scaled
    MonitorCapturer capturer(d);
    auto [tx, rx] = capture_channel();
    ASSERT_TRUE(capturer.start(tx, controls_));
    ASSERT_TRUE(capturer.wait_for_end(seconds(10)));
    auto status = capturer.status();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().display(), "WGC capture thread failed: scale frame: resize frame: out of memory");
    EXPECT_EQ(rx.len(), 0u);
}

}  // namespace
}  // namespace halvern::capture
