#include <gtest/gtest.h>

#include <thread>

#include "base/log/capture_sink.hpp"
#include "core/session/game/tests/game_fakes.hpp"

namespace halvern::core::game {
namespace {

using namespace std::chrono_literals;

GameCaptureParts fake_parts() {
    GameCaptureParts parts;
    parts.finder = std::make_unique<testing::FakeFinder>();
    parts.starter = std::make_unique<testing::FakeStarter>();
    return parts;
}

TEST(GameCapturer, StartsOnceHoldsAndStops) {
    log::ScopedCapture logs;
    auto status = std::make_shared<capture::GameStatus>();
    GameCapturer capturer(std::nullopt, status, fake_parts());
    EXPECT_FALSE(capturer.hold(true));  // not running
    EXPECT_EQ(capturer.status().error().display(), "game capture is not running");
    auto [tx, rx] = capture::capture_channel();
    auto controls = std::make_shared<capture::PipelineControls>();
    controls->rung_height_bound = 720;
    ASSERT_TRUE(capturer.start(tx, controls));
    auto again = capturer.start(tx, controls);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().display(), "a game capturer is started once");
    EXPECT_TRUE(capturer.status());
    auto black = rx.recv_until(std::chrono::steady_clock::now() + 10s);
    ASSERT_TRUE(black);
    EXPECT_EQ(black->width, 1280u);

    EXPECT_TRUE(capturer.hold(true));
    EXPECT_TRUE(capturer.hold(true));
    EXPECT_EQ(logs->count("game capture: hold asked while already held; nothing changes"), 1u);
    EXPECT_TRUE(capturer.hold(false));
    EXPECT_TRUE(capturer.hold(false));
    EXPECT_EQ(logs->count("game capture: release asked with no hold in force; nothing changes"), 1u);

    capturer.stop();
    EXPECT_EQ(logs->count("game capture stopped"), 1u);
    EXPECT_EQ(logs->count("game capture finished: stopped"), 1u);
    EXPECT_FALSE(capturer.hold(true));
    EXPECT_EQ(capturer.status().error().display(), "game capture is not running");
}

TEST(GameCapturer, AGoneConsumerEndsTheThreadAndStatusSaysSoOnce) {
    auto status = std::make_shared<capture::GameStatus>();
    GameCapturer capturer(std::nullopt, status, fake_parts());
    auto [tx, rx] = capture::capture_channel();
    ASSERT_TRUE(capturer.start(tx, std::make_shared<capture::PipelineControls>()));
    ASSERT_TRUE(rx.recv_until(std::chrono::steady_clock::now() + 10s));
    { auto gone = std::move(rx); }
    base::Result<void> s;
    for (int i = 0; i < 500 && s; ++i) {
        std::this_thread::sleep_for(10ms);  // the next black frame finds the consumer gone
        s = capturer.status();
    }
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().display(), "the game capture thread ended without being stopped");
    EXPECT_EQ(capturer.status().error().display(), "game capture is not running");
    EXPECT_FALSE(capturer.hold(true));
}

TEST(PanicText, TellsTheMessageOrThatThereWasNone) {
    EXPECT_EQ(panic_text(std::make_exception_ptr(std::runtime_error("boom"))), "boom");
    EXPECT_EQ(panic_text(std::make_exception_ptr(std::string("owned"))), "owned");
    EXPECT_EQ(panic_text(std::make_exception_ptr(42)), "a panic with no message");
}

}  // namespace
}  // namespace halvern::core::game
