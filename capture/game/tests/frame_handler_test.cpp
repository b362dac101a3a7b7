#include "encode/scale.hpp"
#include "capture/game/frame_handler.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/log/capture_sink.hpp"

namespace halvern::capture {
namespace {

using namespace std::chrono_literals;

// A window's picture in memory: the frame of `pw` x `ph`, every pixel
// telling its own position.
struct FakeSource final : platform::WindowSource {
    std::uint32_t pw = 400, ph = 300;
    base::Result<platform::WindowRects> reading = [] {
        platform::WindowRects r;
        r.bounds = {100, 100, 500, 400};
        r.client = {110, 130, 490, 390};
        r.window_dpi = r.monitor_dpi = 96;
        return r;
    }();
    std::optional<std::string> retain_failure;
    std::vector<std::uint8_t> kept;
    int reads = 0;

    static std::uint8_t at(std::uint32_t x, std::uint32_t y) { return static_cast<std::uint8_t>(x * 7 + y * 13); }

    base::Result<platform::FrameWait> wait(std::chrono::milliseconds) override { return platform::FrameWait::picture; }
    base::Result<std::pair<std::uint32_t, std::uint32_t>> picture_size() override { return std::pair{pw, ph}; }
    base::Result<platform::WindowRects> rects() override { return reading; }
    base::Result<void> read(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h,
                            std::vector<std::uint8_t>& into) override {
        ++reads;
        into.clear();
        for (std::uint32_t j = 0; j < h; ++j) {
            for (std::uint32_t i = 0; i < w; ++i) into.insert(into.end(), {at(x + i, y + j), 0, 0, 255});
        }
        return {};
    }
    base::Result<void> retain(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) override {
        if (retain_failure) return base::fail(*retain_failure);
        return {};
    }
    base::Result<platform::ReadPoll> read_retained(std::uint32_t x, std::uint32_t y, std::uint32_t w,
                                                   std::uint32_t h, std::vector<std::uint8_t>& into) override {
        if (busy_polls_left > 0) {
            --busy_polls_left;
            return platform::ReadPoll::still_drawing;
        }
        if (auto r = read(x, y, w, h, into); !r) return std::unexpected(r.error());
        return platform::ReadPoll::done;
    }
    platform::PictureFormat picture_format() override { return format; }
    bool shared_reads() override { return shared; }

    platform::PictureFormat format;
    bool shared = true;
    int busy_polls_left = 0;
    void drop_retained() override {}
};

class FrameHandlerTest : public ::testing::Test {
protected:
    FrameHandlerTest() {
        auto [tx, rx] = capture_channel();
        rx_.emplace(std::move(rx));
        gate_ = std::make_shared<FrameGate>(std::move(tx));
        gate_->live = 1;
        controls_->rung_frame_rate = 1000;
        controls_->rung_height_bound = 1080;
        status_->set_session_game_mode(true);
        status_->publish_window_state(GameWindowState::shown);
    }
    GameFrameHandler handler() {
        return GameFrameHandler(gate_, controls_, status_, 0x42, 1, encode::box_filter_scalers()(), clock_);
    }
    void step() { clock_.advance(10ms); }

    base::ManualClock clock_;
    FakeSource source_;
    std::shared_ptr<FrameGate> gate_;
    ControlsHandle controls_ = std::make_shared<PipelineControls>();
    std::shared_ptr<GameStatus> status_ = std::make_shared<GameStatus>();
    std::optional<CaptureReceiver> rx_;
};

TEST_F(FrameHandlerTest, SendsTheClientAreaAndPublishesWhereItLies) {
    auto h = handler();
    ASSERT_TRUE(h.on_game_frame(source_));
    auto f = rx_->try_recv();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->width, 380u);
    EXPECT_EQ(f->height, 260u);
    EXPECT_EQ(f->data[0], FakeSource::at(10, 30));  // the client's first pixel
    EXPECT_EQ(status_->get().placement->on_screen, (ScreenRect{110, 130, 490, 390}));
    EXPECT_EQ(controls_->source_width.load(), 380u);
    EXPECT_EQ(status_->frames_retained.load(), 1u);
    EXPECT_EQ(status_->bytes_retained.load(), 380u * 260 * 4);
}

TEST_F(FrameHandlerTest, AStillWindowsUnchangedPictureGivenOnceASecondIsSentEachTime) {
    // A window that does not redraw is given again, unchanged, once a
    // second so that the viewer sees its video go on; at any rung's rate
    // each of those pictures reaches the encoder, none is dropped as a
    // repeat of the one before.
    for (std::uint32_t rate : {60u, 30u, 15u}) {
        SCOPED_TRACE(std::to_string(rate) + " frames/s");
        controls_->rung_frame_rate = rate;
        auto h = handler();
        std::optional<std::vector<std::uint8_t>> first;
        for (int i = 0; i < 3; ++i) {
            clock_.advance(1s);
            ASSERT_TRUE(h.on_game_frame(source_));
            auto f = rx_->try_recv();
            ASSERT_TRUE(f) << "picture " << i + 1 << " was not sent";
            if (!first) first = f->data;
            EXPECT_TRUE(f->data == *first);
        }
    }
}

TEST_F(FrameHandlerTest, FramesThatCannotBeCroppedAreDroppedAndTheDropsCounted) {
    log::ScopedCapture logs;
    auto h = handler();
    source_.pw = 450;  // a resize in flight
    for (int i = 0; i < 3; ++i) {
        step();
        ASSERT_TRUE(h.on_game_frame(source_));
    }
    EXPECT_EQ(rx_->len(), 0u);
    EXPECT_EQ(source_.reads, 0);  // nothing read back of a frame that is not sent
    EXPECT_EQ(logs->containing("game frames are dropped rather than sent uncropped: the frame does not match").size(), 1u);
    source_.pw = 400;
    step();
    ASSERT_TRUE(h.on_game_frame(source_));
    auto again = logs->find("halvern_capture::game", "game frames crop again");
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].field_text("dropped"), "3");
    EXPECT_EQ(rx_->len(), 1u);
}

TEST_F(FrameHandlerTest, HeldAndNotLiveFramesAreNotSentAndABoundOf0CountsAs2) {
    auto h = handler();
    gate_->set_hold(true, clock_.now());
    ASSERT_TRUE(h.on_game_frame(source_));
    EXPECT_EQ(status_->held_frames.load(), 1u);
    EXPECT_EQ(status_->held_frames_retained.load(), 1u);
    EXPECT_EQ(h.retainer().retained->region, (FrameRegion{0, 0, 400, 300}));  // whole during a hold
    EXPECT_TRUE(h.retainer().retained->held);
    gate_->set_hold(false, clock_.now());
    gate_->live = 2;
    step();
    ASSERT_TRUE(h.on_game_frame(source_));
    EXPECT_EQ(rx_->len(), 0u);
    gate_->live = 1;
    controls_->rung_height_bound = 0;
    step();
    ASSERT_TRUE(h.on_game_frame(source_));
    auto f = rx_->try_recv();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->height, 2u);
}

TEST_F(FrameHandlerTest, TheRetainedFrameIsReadBackOnlyWhenTheNewCropLiesInsideIt) {
    HandlerCell cell;
    cell.handler.emplace(handler());
    auto* source = new FakeSource;
    cell.source.reset(source);
    EXPECT_TRUE(std::holds_alternative<NothingRetained>(read_retained_frame(cell, 0x42, clock_.now(), clock_)));
    ASSERT_TRUE(cell.handler->on_game_frame(*source));  // retains the client area only
    clock_.advance(40ms);
    auto ok = read_retained_frame(cell, 0x42, clock_.now(), clock_);
    ASSERT_TRUE(std::holds_alternative<RetainedFrame>(ok));
    EXPECT_EQ(std::get<RetainedFrame>(ok).age, 40ms);
    EXPECT_EQ(std::get<RetainedFrame>(ok).frame.width, 380u);

    source->reading->client = {105, 130, 485, 390};  // moved within a frame of the same size
    auto moved = read_retained_frame(cell, 0x42, clock_.now(), clock_);
    ASSERT_TRUE(std::holds_alternative<RetainUnusable>(moved));
    EXPECT_NE(std::get<RetainUnusable>(moved).text.find("is not inside the retained region 380x260+10+30"),
              std::string::npos);

    source->retain_failure = "the server is out of memory";
    step();
    ASSERT_TRUE(cell.handler->on_game_frame(*source));
    auto failed = read_retained_frame(cell, 0x42, clock_.now(), clock_);
    ASSERT_TRUE(std::holds_alternative<RetainUnusable>(failed));
    EXPECT_EQ(std::get<RetainUnusable>(failed).text, "nothing retained: the server is out of memory");
}

TEST_F(FrameHandlerTest, ABusyHandlerFailsTheReadBackAfter500Ms) {
    HandlerCell cell;
    cell.handler.emplace(handler());
    cell.source = std::make_unique<FakeSource>();
    std::unique_lock busy(cell.mutex);
    std::optional<RetainedFrameOutcome> out;
    std::thread reader([&] { out = read_retained_frame(cell, 0x42, clock_.now(), clock_); });
    reader.join();
    ASSERT_TRUE(out && std::holds_alternative<RetainFailed>(*out));
    EXPECT_EQ(std::get<RetainFailed>(*out).text, "the frame handler stayed busy past 500 ms");
}

TEST_F(FrameHandlerTest, WhatIsRetainedAndWhatCanBeReadBackDependOnTheFrame) {
    log::ScopedCapture logs;
    HandlerCell cell;
    cell.handler.emplace(GameFrameHandler(gate_, controls_, status_, 0x42, 1, encode::box_filter_scalers()(), clock_,
                                          [this](base::Duration d) { clock_.advance(d); }));
    auto* source = new FakeSource;
    cell.source.reset(source);
    auto frame = [&] {
        step();
        ASSERT_TRUE(cell.handler->on_game_frame(*source));
    };
    auto unusable = [&] {
        auto out = read_retained_frame(cell, 0x42, clock_.now(), clock_);
        return std::holds_alternative<RetainUnusable>(out) ? std::get<RetainUnusable>(out).text : std::string();
    };

    source->format = {87, 2};  // multisampled: not retained, one warning
    frame();
    frame();
    EXPECT_EQ(logs->count("game window capture: the last frame cannot be retained: the frame is multisampled (2 "
                          "samples); a still window after a background hold has no picture to resume on until this "
                          "recovers"),
              1u);
    EXPECT_EQ(unusable(), "nothing retained: the frame is multisampled (2 samples)");
    source->format = {87, 1};
    frame();
    EXPECT_EQ(logs->count("game window capture: the last frame is retained again"), 1u);

    source->format = {10, 1};  // 16-bit float: kept, 8 bytes a pixel, never read back
    std::uint64_t before = status_->bytes_retained.load();
    frame();
    EXPECT_EQ(status_->bytes_retained.load() - before, 380u * 260 * 8);
    EXPECT_EQ(unusable(), "read back 380x260+10+30: the retained frame is not BGRA (format 10)");

    source->format = {87, 1};
    frame();
    source->shared = false;
    EXPECT_EQ(unusable(),
              "read back 380x260+10+30: the device's multithread protection is off: no read-back off the capture's "
              "thread");
    source->shared = true;

    source->busy_polls_left = 1000;  // a GPU that never finishes
    auto busy = read_retained_frame(cell, 0x42, clock_.now(), clock_);
    ASSERT_TRUE(std::holds_alternative<RetainFailed>(busy));
    EXPECT_EQ(std::get<RetainFailed>(busy).text,
              "read back 380x260+10+30: the GPU is busy: the read-back's copy is not done after 201 ms (68 polls)");
    source->busy_polls_left = 2;  // one that finishes after two polls
    auto late = read_retained_frame(cell, 0x42, clock_.now(), clock_);
    EXPECT_TRUE(std::holds_alternative<RetainedFrame>(late));
}

}  // namespace
}  // namespace halvern::capture
