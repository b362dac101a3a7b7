#include <gtest/gtest.h>

#include "base/log/capture_sink.hpp"
#include "base/testing/eventually.hpp"

#include "platform/testing/x11_draw.hpp"
#include "platform/testing/xvfb.hpp"
#include "platform/tests/still_display.hpp"
#include "platform/window_capture.hpp"

namespace halvern::platform {
namespace {

class X11Window : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = Xvfb::start().release(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        if (!server_) GTEST_SKIP() << "Xvfb is not available";
        draw_ = std::make_unique<XDraw>(server_->display());
    }
    void TearDown() override {
        if (draw_) draw_->clear();
    }
    static inline Xvfb* server_ = nullptr;
    std::unique_ptr<XDraw> draw_;
};

// The whole picture of a window of `w`x`h` once the source gives one,
// within a generous wait.
std::vector<std::uint8_t> next_picture(WindowSource& source, std::uint32_t w, std::uint32_t h) {
    auto waited = source.wait(std::chrono::seconds(10));
    EXPECT_TRUE(waited && *waited == FrameWait::picture);
    std::vector<std::uint8_t> px;
    auto read = source.read(0, 0, w, h, px);
    EXPECT_TRUE(read) << (read ? "" : read.error().display());
    return px;
}

using testing::kAnswersLine;
using testing::kStoppedLine;

TEST_F(X11Window, AFramedWindowShowsItsClientWhereItsRectanglesSay) {
    auto frame = draw_->window(100, 100, 400, 300, 0xff0000);
    auto client = draw_->child(frame, 10, 30, 380, 260, 0x0000ff);
    auto source = open_x11_window({client, -1, server_->display()});
    ASSERT_TRUE(source) << source.error().display();
    auto waited = (*source)->wait(std::chrono::seconds(10));
    ASSERT_TRUE(waited);
    EXPECT_EQ(*waited, FrameWait::picture);
    auto size = (*source)->picture_size();
    ASSERT_TRUE(size);
    EXPECT_EQ(*size, (std::pair<std::uint32_t, std::uint32_t>{400, 300}));
    auto rects = (*source)->rects();
    ASSERT_TRUE(rects);
    EXPECT_EQ(rects->bounds, (WindowRect{100, 100, 500, 400}));
    EXPECT_EQ(rects->client, (WindowRect{110, 130, 490, 390}));
    std::vector<std::uint8_t> px;
    auto read = (*source)->read(10, 30, 380, 260, px);
    ASSERT_TRUE(read) << read.error().display();
    ASSERT_EQ(px.size(), 380u * 260 * 4);
    for (std::size_t i = 0; i < px.size(); i += 4) {
        ASSERT_EQ(px[i], 0xff);
        ASSERT_EQ(px[i + 2], 0);
        ASSERT_EQ(px[i + 3], 0xff);
    }
    ASSERT_TRUE((*source)->read(0, 0, 4, 4, px));
    EXPECT_EQ(px[2], 0xff);  // the frame's red
    EXPECT_FALSE((*source)->read(0, 0, 401, 4, px));

    // The kept copy stays as it was when the window changes.
    ASSERT_TRUE((*source)->retain(10, 30, 380, 260));
    draw_->fill(client, 0, 0, 380, 260, 0x00ff00);
    ASSERT_TRUE((*source)->wait(std::chrono::seconds(10)));
    ASSERT_TRUE((*source)->read_retained(10, 30, 2, 2, px));
    EXPECT_EQ(px[0], 0xff);
    ASSERT_TRUE((*source)->read(10, 30, 2, 2, px));
    EXPECT_EQ(px[1], 0xff);

    draw_->destroy(frame);
    base::Result<FrameWait> end = FrameWait::picture;
    for (int i = 0; i < 10 && end && *end != FrameWait::closed; ++i) end = (*source)->wait(std::chrono::seconds(1));
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, FrameWait::closed);
}

TEST_F(X11Window, AWindowThatIsGoneCannotBeCaptured) {
    auto w = draw_->window(0, 0, 10, 10, 0);
    draw_->destroy(w);
    auto source = open_x11_window({w, -1, server_->display()});
    ASSERT_FALSE(source);
    EXPECT_NE(source.error().display().find("X error"), std::string::npos) << source.error().display();
}

TEST_F(X11Window, AStillWindowIsGivenAgainAboutOnceASecond) {
    auto w = draw_->window(0, 0, 64, 48, 0x123456);
    log::ScopedCapture logs;
    auto source = open_x11_window({w, -1, server_->display()});
    ASSERT_TRUE(source) << source.error().display();
    auto first = next_picture(**source, 64, 48);
    ASSERT_EQ(first.size(), 64u * 48 * 4);
    // The window draws nothing: its unchanged picture comes all the same,
    // so that a viewer can tell a still game from a stopped display; and a
    // server that answers is never said to have stopped.
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE("repeat " + std::to_string(i + 1));
        auto again = next_picture(**source, 64, 48);
        EXPECT_TRUE(again == first);
    }
    EXPECT_EQ(logs->count(kStoppedLine), 0u);
}

TEST_F(X11Window, AStoppedServerGivesNoPictureHoldsNoWaitAndIsToldOnceEachWay) {
    auto own = Xvfb::start("320x240x24");
    ASSERT_TRUE(own);
    auto draw = std::make_unique<XDraw>(own->display());
    auto w = draw->window(10, 10, 64, 48, 0x654321);
    log::ScopedCapture logs;
    auto source = open_x11_window({w, -1, own->display()});
    ASSERT_TRUE(source) << source.error().display();
    next_picture(**source, 64, 48);
    own->stop();
    auto watch = testing::watch_until_stop_told(**source, logs, *own);
    ASSERT_TRUE(watch.returned) << "a wait was held by the stopped server";
    EXPECT_EQ(watch.outcome, 0) << "-1: the stop was never told; -2: the wait failed; else pictures given";
    // The server goes on: the picture comes again, and that is told.
    next_picture(**source, 64, 48);
    EXPECT_TRUE(base::testing::eventually([&] { return logs->count(kAnswersLine) == 1; }));
    EXPECT_EQ(logs->count(kStoppedLine), 1u);
}

}  // namespace
}  // namespace halvern::platform
