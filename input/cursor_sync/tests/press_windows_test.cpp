// The windows around a button change as the button watch names them: the
// relation of each to the game, and every way a read can fail.

#include "input/cursor_sync/press_windows.hpp"

#include <gtest/gtest.h>

namespace halvern::input {
namespace {

// The handle values reappear in the expected texts in hex, so 0x42 here is the "0x42" that
// describe_window prints.
constexpr platform::WindowId kGame = 0x42;
constexpr platform::WindowId kCanvas = 0x43;   // inside the game's window
constexpr platform::WindowId kLauncher = 0x50;  // another window of the game's process
constexpr platform::WindowId kOverlay = 0x60;   // another program's
// It has a process id but no entry in the class table, so its class reads "unknown" while its
// relation to the game can still be told.
constexpr platform::WindowId kNoClass = 0x70;

// A simulated desktop with two processes: 10 is the game with three windows, 20 is the overlay
// with two. The tests change the sims' fields and read the result through press.
struct Desk {
    platform::SimInputWindows windows;
    platform::SimCursorSystem cursor;
    platform::SimProcessQuery processes;
    // Declared after the three sims because it is built from them, and members are constructed in
    // the order of their declaration.
    PressWindows press{windows, cursor, processes};

    Desk() {
        windows.classes = {{kGame, "GameWindow"}, {kCanvas, "Canvas"}, {kLauncher, "Launcher"}, {kOverlay, "Overlay"}};
        // The parent link is what sets the canvas apart from the launcher: both belong to process
        // 10, but the canvas has to read "in the game's window" and the launcher "the game's
        // process".
        windows.parents = {{kCanvas, kGame}};
        processes.windows = {{kGame, 10}, {kCanvas, 10}, {kLauncher, 10}, {kOverlay, 20}, {kNoClass, 20}};
        // One path has backslashes and the other slashes. The expected texts hold the bare file
        // names, "game.exe" and "overlay", so both separators have to be cut.
        processes.processes[10].path = std::string("C:\\Games\\game.exe");
        processes.processes[20].path = std::string("/usr/bin/overlay");
    }
};

TEST(DescribeWindow, HandleClassAndTheRelationToTheGame) {
    struct Row {
        std::optional<platform::WindowId> window;
        std::optional<platform::WindowId> game;
        const char* text;
    };
    // The rows go from the closest relation to the loosest: the game's window itself, a window
    // inside it, another window of its process, another program. The last handle, 0x99, is in none
    // of the tables, so neither its class nor its process can be read.
    const Row rows[] = {
        {std::nullopt, kGame, "none"},
        {kGame, kGame, "0x42 GameWindow (the game's window)"},
        {kCanvas, kGame, "0x43 Canvas (in the game's window)"},
        {kLauncher, kGame, "0x50 Launcher (the game's process)"},
        {kOverlay, kGame, "0x60 Overlay (overlay)"},
        {kNoClass, kGame, "0x70 unknown (overlay)"},
        // Without a game every window is described by its own process.
        {kCanvas, std::nullopt, "0x43 Canvas (game.exe)"},
        {0x99, kGame, "0x99 unknown (unknown (the window is gone))"},
    };
    Desk d;
    for (const auto& row : rows) {
        // The caller looks up the game's process id and passes it in, with 0 standing for no game.
        const std::uint32_t game_pid = row.game ? d.processes.window_process_id(*row.game) : 0;
        EXPECT_EQ(d.press.describe_window(row.window, row.game, game_pid), row.text);
    }
}

TEST(DescribePressWindows, ButtonsAlwaysWindowsOnlyWhenAsked) {
    Desk d;
    d.windows.buttons = platform::button_bit::kLeft | platform::button_bit::kMiddle;
    d.windows.foreground = kOverlay;
    // The cursor set below at 10,10 lies inside this 100 by 100 area, so the window under it is
    // the canvas, whose top window is the game.
    d.windows.areas = {{platform::WindowRect{0, 0, 100, 100}, platform::WindowAtPoint{kCanvas, kGame}}};
    d.cursor.state = platform::CursorState{10, 10, true, false, 1};
    // The capture is looked up by the game's window, so the entry is stored under kGame.
    d.windows.captures[kGame] = platform::CaptureWindowRead{false, std::optional<platform::WindowId>(kGame)};

    const auto quiet = d.press.describe_press_windows(kGame, false);
    // 5 is left (1) plus middle (4). The buttons are filled in even when the windows are not asked
    // for.
    EXPECT_EQ(quiet.buttons, 5);
    EXPECT_FALSE(quiet.capture || quiet.under || quiet.foreground);

    const auto facts = d.press.describe_press_windows(kGame, true);
    EXPECT_EQ(facts.buttons, 5);
    EXPECT_EQ(facts.capture, "0x42 GameWindow (the game's window)");
    EXPECT_EQ(facts.under, "0x43 Canvas (in the game's window)");
    EXPECT_EQ(facts.foreground, "0x60 Overlay (overlay)");
}

TEST(DescribePressWindows, EveryUnreadableWindowSaysWhy) {
    struct Row {
        const char* name;
        std::optional<platform::WindowId> game;
        std::optional<platform::CaptureWindowRead> capture;  // none: the sim has no entry (gone)
        bool cursor_unreadable;
        const char* capture_text;
        const char* under_text;
    };
    // A read that finds no window gives "none", a failed read gives "unreadable" with its reason,
    // and a missing game window gives "unknown". The capture text gets the name GetGUIThreadInfo
    // put before the error, while the cursor's error already carries GetCursorPos and is shown as
    // it is.
    const Row rows[] = {
        {"no capture window", kGame, platform::CaptureWindowRead{false, std::optional<platform::WindowId>{}}, false,
         "none", "none"},
        {"the capture unreadable", kGame, platform::CaptureWindowRead{false, base::fail("X11 keeps no capture window")},
         false, "unreadable (GetGUIThreadInfo: X11 keeps no capture window)", "none"},
        {"the game's window gone", kGame, std::nullopt, false, "unknown (the game's window is gone)", "none"},
        {"no game window at all", std::nullopt, std::nullopt, false, "unknown (the game's window is gone)", "none"},
        {"the cursor unreadable", kGame, platform::CaptureWindowRead{false, std::optional<platform::WindowId>{}}, true,
         "none", "unreadable (GetCursorPos: Access is denied. (5))"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new desk for each row keeps one row's captures and cursor error out of the next.
        Desk d;
        if (row.capture) d.windows.captures[kGame] = *row.capture;
        if (row.cursor_unreadable) d.cursor.state = base::fail("GetCursorPos: Access is denied. (5)");
        const auto facts = d.press.describe_press_windows(row.game, true);
        EXPECT_EQ(facts.capture, row.capture_text);
        EXPECT_EQ(facts.under, row.under_text);
        EXPECT_EQ(facts.foreground, "none");
    }
}

}  // namespace
}  // namespace halvern::input
