#include "core/session/game_access/target.hpp"

#include <gtest/gtest.h>

namespace halvern::core::game_access {
namespace {

TEST(CaptureTarget, ModeTextsAndTheGenerationOfAChange) {
    config::GameBinding game{.exe_path = " C:\\Games\\Quake\\quake.exe ", .window_class = "QuakeWnd", .display_name = "  "};
    EXPECT_EQ(describe_capture_mode(Desktop{}), "the primary monitor (game-only off)");
    EXPECT_EQ(describe_capture_mode(GameWindowUnbound{}),
              "the game window only, with no game bound (black frames only)");
    EXPECT_EQ(describe_capture_mode(GameWindow{game}),
              "the game window only: quake.exe (exe  C:\\Games\\Quake\\quake.exe , class QuakeWnd)");

    CaptureTarget target("s1", Desktop{});
    EXPECT_FALSE(target.change_mode(Desktop{}));
    EXPECT_EQ(target.generation(), 0u);
    EXPECT_TRUE(target.change_mode(GameWindow{game}));
    EXPECT_EQ(target.generation(), 1u);
    EXPECT_FALSE(target.is_desktop());
}

}  // namespace
}  // namespace halvern::core::game_access
