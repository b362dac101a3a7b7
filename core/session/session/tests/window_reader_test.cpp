// The desktop as the own-window guard reads it: the window in front or the
// top-level window under the pointer, with its process and whether it
// refuses activation; Mouse Keys; whether a window shows.

#include "core/session/session/window_reader.hpp"

#include <gtest/gtest.h>

namespace halvern::core::session {
namespace {

using own_windows::WindowAt;

struct Desk {
    platform::SimCursorSystem* cursor;
    platform::SimInputWindows* input;
    platform::SimWindowSystem* windows;
    std::unique_ptr<DesktopWindowReader> reader;
};

// Our window 0x10 (pid 77) on the left half, a game's 0x20 (pid 90, which
// takes no activation) on the right; the pointer over the game.
Desk desk() {
    auto cursor = std::make_unique<platform::SimCursorSystem>();
    auto input = std::make_unique<platform::SimInputWindows>();
    auto windows = std::make_unique<platform::SimWindowSystem>();
    input->areas = {{{0, 0, 960, 1080}, {0x11, 0x10}}, {{960, 0, 1920, 1080}, {0x21, 0x20}}};
    input->foreground = 0x10;
    input->refuse_activation[0x20] = true;
    platform::SimWindow ours, game;
    ours.id = 0x10;
    ours.pid = 77;
    game.id = 0x20;
    game.pid = 90;
    game.visible = false;
    windows->windows = {ours, game};
    cursor->state = platform::CursorState{1500, 500};
    Desk d{cursor.get(), input.get(), windows.get(), nullptr};
    d.reader = std::make_unique<DesktopWindowReader>(std::move(cursor), std::move(input), std::move(windows));
    return d;
}

TEST(DesktopWindowReader, Readings) {
    struct Row {
        const char* name;
        void (*change)(Desk&);
        bool press;
        std::optional<WindowAt> at;
    };
    const Row rows[] = {
        {"the front window", [](Desk&) {}, false, WindowAt{0x10, 77, false}},
        {"the pointer's top-level window", [](Desk&) {}, true, WindowAt{0x20, 90, true}},
        {"no window in front", [](Desk& d) { d.input->foreground.reset(); }, false, std::nullopt},
        {"no window under the pointer", [](Desk& d) { d.cursor->state = platform::CursorState{5000, 5000}; }, true,
         std::nullopt},
        {"the pointer cannot be read", [](Desk& d) { d.cursor->state = base::fail("no pointer"); }, true,
         std::nullopt},
        {"a window of no process", [](Desk& d) { d.input->foreground = 0x30; }, false, WindowAt{0x30, 0, false}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Desk d = desk();
        row.change(d);
        auto at = d.reader->window_under_press(row.press);
        ASSERT_EQ(at.has_value(), row.at.has_value());
        if (at) {
            EXPECT_EQ(at->window, row.at->window);
            EXPECT_EQ(at->pid, row.at->pid);
            EXPECT_EQ(at->no_activate, row.at->no_activate);
        }
    }

    Desk d = desk();
    EXPECT_EQ(d.reader->mouse_keys_on(), 0);
    d.input->mouse_keys = true;
    EXPECT_EQ(d.reader->mouse_keys_on(), 1);
    d.input->mouse_keys = base::fail("no XKB");
    EXPECT_EQ(d.reader->mouse_keys_on(), 2);
    EXPECT_EQ(d.reader->window_shown(0x10), std::optional<bool>(true));
    EXPECT_EQ(d.reader->window_shown(0x20), std::optional<bool>(false));
}

}  // namespace
}  // namespace halvern::core::session
