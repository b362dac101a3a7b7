#include <gtest/gtest.h>

#include "platform/testing/x11_draw.hpp"
#include "platform/testing/xvfb.hpp"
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

}  // namespace
}  // namespace halvern::platform
