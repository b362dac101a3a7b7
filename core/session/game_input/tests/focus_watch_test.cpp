#include <gtest/gtest.h>

#include "base/log/capture_sink.hpp"
#include "core/session/game_input/focus_watch.hpp"

namespace halvern::core::game_input {
namespace {

struct FakeFocus final : GameFocusSource {
    GameFocus answer = GameFocus::focused;
    int asked = 0;
    GameFocus game_window_focus(const capture::GameWindowFacts&) override {
        ++asked;
        return answer;
    }
};

TEST(GameFocusWatch, WithoutGameOnlyModeNothingIsAsked) {
    log::ScopedCapture capture;
    FakeFocus focus;
    capture::GameStatus game;
    GameFocusWatch watch("s1", focus, game);
    watch.start();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(watch.tick(false), GameFocusWatch::Step::Go);
    EXPECT_EQ(watch.tick(true), GameFocusWatch::Step::Ended);
    EXPECT_EQ(focus.asked, 0);
    const auto lines = capture->records();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].message, "game focus watch started (it looks only while game-only mode is on)");
    EXPECT_EQ(lines[0].field_text("every_ms"), "100");
    EXPECT_EQ(lines[1].message, "game focus watch stopped: the session is ending");
}

TEST(GameFocusWatch, FocusChangesReachTheHeartbeat) {
    log::ScopedCapture capture;
    FakeFocus focus;
    capture::GameStatus game;
    ASSERT_TRUE(game.set_session_game_mode(true));
    game.publish_window_state(capture::GameWindowState::shown);
    GameFocusWatch watch("s1", focus, game);
    (void)watch.tick(false);
    (void)watch.tick(false);  // the same focus: no second line
    focus.answer = GameFocus::unfocused;
    (void)watch.tick(false);
    EXPECT_EQ(game.get().reported(), capture::GameWindowState::unfocused);
    focus.answer = GameFocus::focused;
    (void)watch.tick(false);
    EXPECT_EQ(game.get().reported(), capture::GameWindowState::shown);
    auto lines = capture->containing("game focus watch: the game's window");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].message, "game focus watch: the game's window has the front");
    EXPECT_EQ(lines[0].field_text("from"), "-");
    EXPECT_EQ(lines[1].message,
              "game focus watch: the game's window lost the front or lies under another window: the viewer is told "
              "`unfocused`");
    EXPECT_EQ(lines[1].field_text("heartbeat_changed"), "true");
    EXPECT_EQ(lines[2].field_text("from"), "unfocused");
    EXPECT_EQ(lines[2].field_text("state"), "shown");

    // Off while unfocused: one line, the mark cleared, and the next period starts anew.
    focus.answer = GameFocus::unfocused;
    (void)watch.tick(false);
    ASSERT_TRUE(game.set_session_game_mode(false));
    (void)watch.tick(false);
    (void)watch.tick(false);
    EXPECT_EQ(capture->count("game focus watch: game-only mode is off; nothing to watch"), 1u);
}

TEST(GameFocusWatch, AMinimizedGameKeepsTheMarkClear) {
    log::ScopedCapture capture;
    FakeFocus focus;
    focus.answer = GameFocus::unfocused;
    capture::GameStatus game;
    ASSERT_TRUE(game.set_session_game_mode(true));
    game.publish_window_state(capture::GameWindowState::minimized);
    GameFocusWatch watch("s1", focus, game);
    (void)watch.tick(false);
    auto line = capture->containing("game focus watch: the game's window");
    ASSERT_EQ(line.size(), 1u);
    EXPECT_EQ(line[0].field_text("heartbeat_changed"), "false");
    EXPECT_EQ(line[0].field_text("state"), "minimized");
    EXPECT_EQ(game.get().reported(), capture::GameWindowState::minimized);
}

}  // namespace
}  // namespace halvern::core::game_input
