#include "capture/capturer/game_status.hpp"

#include <gtest/gtest.h>

#include "base/log/capture_sink.hpp"

namespace halvern::capture {
namespace {

constexpr ScreenRect kRect{10, 20, 1290, 740};

TEST(GameStatus, LeavingShownClearsWhatTheCapturePublishedAndAnEqualStateWakesNobody) {
    GameStatus status;
    status.set_session_game_mode(true);
    EXPECT_TRUE(status.publish_window_state(GameWindowState::shown));
    status.set_input_window({0x42, 7});
    status.publish_game_geometry(kRect, 0x42, 1280, 720);
    status.note_game_focus(false);
    auto rx = status.subscribe();
    EXPECT_FALSE(status.publish_window_state(GameWindowState::shown));
    EXPECT_FALSE(rx.has_changed());

    EXPECT_TRUE(status.publish_window_state(GameWindowState::minimized));
    EXPECT_TRUE(rx.has_changed());
    auto r = status.get();
    EXPECT_FALSE(r.placement);
    EXPECT_FALSE(r.input_window);
    EXPECT_FALSE(r.unfocused);
    ASSERT_TRUE(r.frame_size);  // the size stays for the black frames
    EXPECT_EQ(r.frame_size->width, 1280u);
}

TEST(GameStatus, GeometryIsStoredOnlyWhileShownAndWakesOnlyForANewSize) {
    GameStatus status;
    status.set_session_game_mode(true);
    status.publish_game_geometry(kRect, 0x42, 1280, 720);
    EXPECT_FALSE(status.get().placement);
    EXPECT_FALSE(status.get().frame_size);

    status.publish_window_state(GameWindowState::shown);
    auto rx = status.subscribe();
    status.publish_game_geometry(kRect, 0x42, 1280, 720);
    EXPECT_TRUE(rx.has_changed());
    rx.mark_seen();
    ScreenRect moved{11, 20, 1291, 740};
    status.publish_game_geometry(moved, 0x42, 1280, 720);
    EXPECT_FALSE(rx.has_changed());
    EXPECT_EQ(status.get().placement->on_screen, moved);
    EXPECT_FALSE(status.move_placement(0x43, kRect));  // another window's placement is left alone
    EXPECT_TRUE(status.move_placement(0x42, kRect));
    EXPECT_EQ(status.get().placement->on_screen, kRect);
}

TEST(GameStatus, TheSameGameModeTwiceChangesAndLogsNothing) {
    log::ScopedCapture logs;
    GameStatus status;
    EXPECT_TRUE(status.set_session_game_mode(true));
    status.publish_window_state(GameWindowState::shown);
    EXPECT_FALSE(status.set_session_game_mode(true));
    EXPECT_EQ(status.get().state, GameWindowState::shown);
    EXPECT_EQ(logs->count("game status: the session's game mode"), 1u);
    EXPECT_TRUE(status.set_session_game_mode(false));
    EXPECT_EQ(status.get().state, GameWindowState::absent);
}

TEST(GameStatus, FocusMarksOnlyAShownWindow) {
    struct Row {
        GameWindowState state;
        bool in_front;
        bool changed;
        GameWindowState reported;
    };
    const Row rows[] = {
        {GameWindowState::shown, false, true, GameWindowState::unfocused},
        {GameWindowState::shown, true, false, GameWindowState::shown},
        {GameWindowState::minimized, false, false, GameWindowState::minimized},
        {GameWindowState::starting, true, false, GameWindowState::starting},
    };
    for (const Row& row : rows) {
        GameStatus status;
        status.set_session_game_mode(true);
        status.publish_window_state(row.state);
        auto rx = status.subscribe();
        EXPECT_EQ(status.note_game_focus(row.in_front), row.changed) << state_name(row.state);
        EXPECT_EQ(rx.has_changed(), row.changed);
        EXPECT_EQ(status.get().reported(), row.reported);
    }
    GameStatus status;
    status.set_session_game_mode(true);
    status.publish_window_state(GameWindowState::shown);
    status.note_game_focus(false);
    EXPECT_TRUE(status.note_game_focus(true));  // and back
    EXPECT_EQ(status.get().reported(), GameWindowState::shown);
}

TEST(GameStatus, WindowFactsFollowTheGameMode) {
    GameStatus status;
    EXPECT_FALSE(status.game_window_facts());
    status.set_session_game_mode(true);
    auto facts = status.game_window_facts();
    ASSERT_TRUE(facts);
    EXPECT_FALSE(facts->client_known);
    EXPECT_EQ(facts->state, GameWindowState::absent);

    status.publish_window_state(GameWindowState::shown);
    status.set_input_window({0x42, 7});
    status.publish_game_geometry(kRect, 0x42, 1280, 720);
    facts = status.game_window_facts();
    EXPECT_EQ(*facts, (GameWindowFacts{true, kRect, 0x42, GameWindowState::shown}));
    status.set_input_window({0x77, 7});  // a new window whose picture has not come yet
    EXPECT_FALSE(status.game_window_facts()->client_known);
}

TEST(GameDisplayName, BlankNamesFallBackToTheExeFileName) {
        struct Row {
        GameBinding binding;
        const char* shown;
    };
    const Row rows[] = {
        {{"C:\\Games\\Foo\\foo.exe", "FooClass", " My Foo "}, " My Foo "},
        {{"  C:\\Games\\Foo\\foo.exe  ", "FooClass", "   "}, "foo.exe"},
        {{"/opt/games/bar.bin ", "Bar", ""}, "bar.bin"},
        {{"C:/Games\\mixed/baz.exe", "Baz", "\t"}, "baz.exe"},
        {{" plain.exe ", "Baz", ""}, "plain.exe"},
        {{"C:\\Games\\", "Baz", ""}, ""},
    };
    for (const Row& row : rows) EXPECT_EQ(game_display_name(row.binding), row.shown) << row.binding.exe_path;
}

}  // namespace
}  // namespace halvern::capture
