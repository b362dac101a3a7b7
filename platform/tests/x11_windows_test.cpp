#include <gtest/gtest.h>

#include "platform/testing/named_process.hpp"
#include "platform/testing/temp_dir.hpp"
#include "platform/testing/x11_draw.hpp"
#include "platform/testing/xvfb.hpp"
#include "platform/windows.hpp"

namespace halvern::platform {
namespace {

class X11Windows : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = Xvfb::start().release(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        if (!server_) GTEST_SKIP() << "Xvfb is not available";
        draw_ = std::make_unique<XDraw>(server_->display());
        auto w = open_x11_windows(server_->display());
        ASSERT_TRUE(w);
        windows_ = std::move(*w);
    }
    void TearDown() override {
        if (draw_) draw_->clear();
    }

    static inline Xvfb* server_ = nullptr;
    std::unique_ptr<XDraw> draw_;
    std::unique_ptr<WindowSystem> windows_;
    TempDir dir_;
};

TEST_F(X11Windows, ReadsWhatAClientSetsWithTheFrontWindowFirst) {
    NamedProcess game(dir_.path(), "game.exe");
    auto back = draw_->window(0, 0, 640, 480, 0x000080);
    auto front = draw_->window(100, 50, 320, 240, 0x008000);
    draw_->set_pid(front, game.pid());
    draw_->set_class(front, "game", "GameClass");
    draw_->set_title(front, "Ноль \xff end");

    auto list = windows_->top_level_windows();
    ASSERT_TRUE(list);
    ASSERT_GE(list->size(), 2u);
    EXPECT_EQ((*list)[0], front);
    EXPECT_EQ((*list)[1], back);
    EXPECT_EQ(windows_->window_pid(front), game.pid());
    EXPECT_EQ(windows_->window_pid(back), 0u);
    EXPECT_EQ(windows_->window_class(front), "GameClass");
    EXPECT_EQ(windows_->window_title(front), "Ноль \xef\xbf\xbd end");
    EXPECT_TRUE(windows_->visible(front));
    EXPECT_FALSE(windows_->minimized(front));
    EXPECT_EQ(windows_->bounds(front), (WindowRect{100, 50, 420, 290}));
    auto rects = windows_->window_rects(front);
    ASSERT_TRUE(rects);
    EXPECT_EQ(rects->client, (WindowRect{100, 50, 420, 290}));
    EXPECT_EQ(rects->window_dpi, rects->monitor_dpi);

    auto path = windows_->process_image_path(game.pid());
    ASSERT_TRUE(path) << path.error().display();
    EXPECT_EQ(*path, game.exe().string());
    auto names = windows_->process_names();
    ASSERT_TRUE(names);
    EXPECT_EQ(names->at(game.pid()), "game.exe");

    game.end();
    auto gone = windows_->process_image_path(game.pid());
    ASSERT_FALSE(gone);
    EXPECT_NE(gone.error().display().find("readlink(/proc/"), std::string::npos);
}

TEST_F(X11Windows, HostileTextsAreBoundedAndAGoneWindowReadsAsNothing) {
    auto w = draw_->window(0, 0, 10, 10, 0);
    draw_->set_title(w, std::string(5000, 'a'));
    draw_->set_class(w, "x", std::string(3000, 'c'));
    EXPECT_EQ(windows_->window_title(w).size(), kTitleUnits);
    EXPECT_EQ(windows_->window_class(w).size(), kClassUnits);
    draw_->set_iconic(w);
    EXPECT_TRUE(windows_->minimized(w));
    EXPECT_TRUE(windows_->visible(w));  // an iconic window still counts as shown to the finder

    draw_->destroy(w);
    EXPECT_EQ(windows_->window_pid(w), 0u);
    EXPECT_EQ(windows_->window_class(w), "");
    EXPECT_FALSE(windows_->visible(w));
    EXPECT_FALSE(windows_->bounds(w));
    EXPECT_FALSE(windows_->window_rects(w));
}

TEST(BoundedUtf8, CutsAtWholeCharactersCountingSurrogatePairsAsTwo) {
    EXPECT_EQ(bounded_utf8("abc", 2), "ab");
    EXPECT_EQ(bounded_utf8("a\xF0\x9F\x98\x80", 2), "a");  // the emoji needs two units
    EXPECT_EQ(bounded_utf8("a\xF0\x9F\x98\x80", 3), "a\xF0\x9F\x98\x80");
    EXPECT_EQ(bounded_utf8("\xc3", 5), "\xef\xbf\xbd");
}

}  // namespace
}  // namespace halvern::platform
