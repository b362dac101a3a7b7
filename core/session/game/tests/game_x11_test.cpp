#include <gtest/gtest.h>

#include "base/log/capture_sink.hpp"
#include "core/session/game/factory.hpp"
#include "encode/scale.hpp"
#include "platform/testing/named_process.hpp"
#include "platform/testing/temp_dir.hpp"
#include "platform/testing/x11_draw.hpp"
#include "platform/testing/xvfb.hpp"

namespace halvern::core::game {
namespace {

using namespace std::chrono_literals;

class GameOnX11 : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = platform::Xvfb::start();
        if (!server_) GTEST_SKIP() << "Xvfb is not available";
        draw_ = std::make_unique<platform::XDraw>(server_->display());
        game_ = std::make_unique<platform::NamedProcess>(dir_.path(), "foo.exe");
        controls_->rung_frame_rate = 60;
        controls_->rung_height_bound = 1080;
        status_->set_session_game_mode(true);
    }

    // A framed window as a window manager shows it: the frame, the client
    // inside it claiming the game's process, the client listed on the root.
    std::pair<std::uint64_t, std::uint64_t> framed(std::uint32_t rgb, int x = 100) {
        auto frame = draw_->window(x, 100, 400, 300, 0x808080);
        auto client = draw_->child(frame, 10, 30, 380, 260, rgb);
        draw_->set_pid(client, game_->pid());
        draw_->set_class(client, "foo", "FooWnd");
        draw_->set_title(client, "Foo");
        draw_->set_client_list({client});
        return {frame, client};
    }

    std::unique_ptr<capture::Capturer> capturer() {
        GameCapturerSystem system;
        system.display = server_->display();
        system.own_pid = 1;  // not the test's own: the test process draws the windows
        system.capture.notes = &notes_;
        system.capture.scalers = encode::box_filter_scalers();
        auto c = make_game_capturer({config::GameBinding{game_->exe().string(), "FooWnd", ""}, status_}, system);
        EXPECT_TRUE(c);
        return std::move(*c);
    }

    // The next frame that `pick` accepts, within a generous wait.
    std::optional<capture::CapturedFrame> next(capture::CaptureReceiver& rx,
                                               const std::function<bool(const capture::CapturedFrame&)>& pick) {
        auto until = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < until) {
            auto f = rx.recv_until(std::chrono::steady_clock::now() + 1s);
            if (f && pick(*f)) return f;
        }
        return std::nullopt;
    }

    static bool all_pixels(const capture::CapturedFrame& f, std::uint8_t b, std::uint8_t g, std::uint8_t r,
                           std::uint8_t a) {
        for (std::size_t i = 0; i + 3 < f.data.size(); i += 4) {
            if (f.data[i] != b || f.data[i + 1] != g || f.data[i + 2] != r || f.data[i + 3] != a) return false;
        }
        return !f.data.empty();
    }

    std::unique_ptr<platform::Xvfb> server_;
    std::unique_ptr<platform::XDraw> draw_;
    platform::TempDir dir_;
    std::unique_ptr<platform::NamedProcess> game_;
    capture::ControlsHandle controls_ = std::make_shared<capture::PipelineControls>();
    std::shared_ptr<capture::GameStatus> status_ = std::make_shared<capture::GameStatus>();
    capture::OptionNotes notes_;
};

TEST_F(GameOnX11, TheGamesClientAreaIsCapturedExactlyThenBlackWhenMinimized) {
    log::ScopedCapture logs(log::Level::Debug);
    auto [frame, client] = framed(0x2040c0);
    auto c = capturer();
    auto [tx, rx] = capture::capture_channel();
    ASSERT_TRUE(c->start(tx, controls_));
    auto shown = next(rx, [](const auto& f) { return f.capture_ms != 0 || f.width == 380; });
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->width, 380u);
    EXPECT_EQ(shown->height, 260u);
    EXPECT_TRUE(all_pixels(*shown, 0xc0, 0x40, 0x20, 0xff));
    // The handler publishes the frame's place just after handing it over.
    auto watch = status_->subscribe();
    while (!status_->get().frame_size && watch.blocking_changed_for(10s)) {
    }
    auto s = status_->get();
    EXPECT_EQ(s.state, capture::GameWindowState::shown);
    EXPECT_EQ(s.frame_size, (capture::FrameSize{380, 260}));
    ASSERT_TRUE(s.placement);
    EXPECT_EQ(s.placement->on_screen, (capture::ScreenRect{110, 130, 490, 390}));

    draw_->set_iconic(client);
    auto black = next(rx, [](const auto& f) { return f.capture_ms == 0; });
    ASSERT_TRUE(black);
    EXPECT_EQ(black->width, 380u);  // the game's last known size
    EXPECT_EQ(black->height, 260u);
    EXPECT_TRUE(all_pixels(*black, 0, 0, 0, 0));
    EXPECT_EQ(status_->get().state, capture::GameWindowState::minimized);
    c->stop();
}

TEST_F(GameOnX11, ADestroyedWindowEndsItsCaptureAndARelaunchIsCapturedAtOnce) {
    log::ScopedCapture logs(log::Level::Debug);
    auto [frame, client] = framed(0xff0000);
    auto c = capturer();
    auto [tx, rx] = capture::capture_channel();
    ASSERT_TRUE(c->start(tx, controls_));
    ASSERT_TRUE(next(rx, [](const auto& f) { return f.width == 380 && f.data[2] == 0xff; }));

    draw_->destroy(frame);
    auto [frame2, client2] = framed(0x00ff00, 300);
    auto relaunched = next(rx, [](const auto& f) { return f.width == 380 && f.data[1] == 0xff; });
    ASSERT_TRUE(relaunched);
    EXPECT_EQ(status_->get().input_window->window, client2);
    EXPECT_FALSE(logs->containing("game finder: bound to the game's window").empty());
    c->stop();
    EXPECT_TRUE(c->status().error().display() == "game capture is not running");
}

}  // namespace
}  // namespace halvern::core::game
