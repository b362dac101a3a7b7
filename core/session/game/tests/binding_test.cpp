/*
 * Checks how a list of window facts is matched to the bound game, which window is chosen, and
 * which state and reason follow from it. Each test passes hand-made facts to bind_game_window()
 * together with a BindingMemory, which carries the bound window and what was already logged from
 * one pass to the next. Passes that share a memory therefore act as successive polls, and a fresh
 * memory acts as a new start. The log tests open their capture before the first pass, so that its
 * lines are counted too.
 */
#include "core/session/game/binding.hpp"

#include <gtest/gtest.h>

#include "base/log/capture_sink.hpp"

namespace halvern::core::game {
namespace {

// The path differs from the one in win() in letter case and slash direction, so each match in
// these tests also shows that the comparison ignores both.
const config::GameBinding kGame{"C:\\Games\\Foo\\foo.exe", "FooWnd", "Foo"};

// Builds a window that matches kGame and is on screen by default; a test then spoils the one fact
// it is about.
WindowFacts win(WindowHandle h, std::int64_t area = 1000, bool visible = true) {
    WindowFacts f;
    f.hwnd = h;
    f.pid = 40;
    f.cls = "FooWnd";
    f.exe_name = "foo.exe";
    f.exe_path = capture::ExeRead{"c:/games/foo/FOO.exe"};
    f.visible = visible;
    f.area = area;
    return f;
}

TEST(Binding, StateFollowsTheChosenWindowsFacts) {
    struct Row {
        WindowFacts facts;
        GameWindowState state;
        const char* reason;
    };
    // Each window departs from the good one in a single fact, so each state can be traced to that
    // fact. An area of 0 counts as minimized although the minimized flag is not set.
    WindowFacts hidden = win(1, 1000, false), minimized = win(1), cloaked = win(1), empty = win(1, 0), shown = win(1);
    minimized.minimized = true;
    cloaked.cloaked = true;
    const Row rows[] = {
        {hidden, GameWindowState::starting, "the game's window exists but is not shown yet"},
        {minimized, GameWindowState::minimized, "the game's window is minimized"},
        {cloaked, GameWindowState::minimized,
         "the game's window is cloaked (another virtual desktop, or hidden by the shell)"},
        {empty, GameWindowState::minimized, "the game's window has nothing on screen"},
        {shown, GameWindowState::shown, "the game's window is on screen"},
    };
    for (const Row& row : rows) {
        // A new memory for each row, or the window bound by the row before would influence the
        // choice.
        BindingMemory memory;
        auto out = bind_game_window(memory, kGame, {row.facts});
        EXPECT_EQ(out.state, row.state) << row.reason;
        EXPECT_EQ(out.reason, row.reason);
        ASSERT_TRUE(out.chosen);
        // A window is bound as soon as it matches, even while it is hidden or minimized.
        EXPECT_EQ(memory.bound_window, 1u);
    }
    // Without a bound game, a window that would otherwise match is passed over.
    BindingMemory memory;
    EXPECT_EQ(bind_game_window(memory, std::nullopt, {win(1)}).reason, "no game is bound");
}

TEST(Binding, TheBestWindowWinsUnlessOneWasBoundBefore) {
    WindowFacts minimized = win(1);
    minimized.minimized = true;
    struct Row {
        const char* what;
        std::vector<WindowFacts> windows;
        std::optional<WindowHandle> bound_before;
        WindowHandle chosen;
    };
    // The second row has the same windows as the first, but window 1 was bound before and so keeps
    // its place, although it is minimized and window 2 is on screen. In the third row 5000 beats
    // 3000 although the larger window is listed first.
    const Row rows[] = {
        {"on screen over minimized", {minimized, win(2)}, std::nullopt, 2},
        {"the bound one stays while it matches", {minimized, win(2)}, 1, 1},
        {"the larger area", {win(1, 5000), win(2, 3000)}, std::nullopt, 1},
        {"equal areas: the later one", {win(1), win(2)}, std::nullopt, 2},
    };
    for (const Row& row : rows) {
        BindingMemory memory;
        memory.bound_window = row.bound_before;
        auto out = bind_game_window(memory, kGame, row.windows);
        ASSERT_TRUE(out.chosen) << row.what;
        EXPECT_EQ(out.chosen->hwnd, row.chosen) << row.what;
    }
}

TEST(Binding, NonMatchingWindowsAreReportedOnceWhileListed) {
    log::ScopedCapture logs;
    // Right exe but wrong class; the next window has the right class but an exe path that could
    // not be read. Each is a near miss with a message of its own.
    WindowFacts other_class = win(7);
    other_class.cls = "Launcher";
    WindowFacts unreadable = win(8);
    unreadable.exe_path = capture::ExeUnreadable{"readlink(/proc/41/exe): Permission denied"};
    BindingMemory memory;
    // Three passes over the same list have to give one line for each window, not three.
    for (int pass = 0; pass < 3; ++pass) (void)bind_game_window(memory, kGame, {other_class, unreadable});
    EXPECT_EQ(logs->find("halvern_core::game",
                         "game finder: a window that does not match: belongs to the bound exe but has class Launcher, "
                         "not the bound one")
                  .size(),
              1u);
    EXPECT_EQ(logs->find("halvern_core::game",
                         "game finder: a window that does not match: has the bound class, but its process's exe path "
                         "could not be read (readlink(/proc/41/exe): Permission denied); not matched")
                  .size(),
              1u);
    (void)bind_game_window(memory, kGame, {});  // both leave
    (void)bind_game_window(memory, kGame, {other_class});
    // The empty pass made the memory forget window 7, so its return is reported again: one line
    // from the first three passes and one from now.
    EXPECT_EQ(logs->containing("belongs to the bound exe but has class Launcher").size(), 2u);
}

TEST(Binding, ARelaunchedGameIsBoundAgain) {
    log::ScopedCapture logs;
    BindingMemory memory;
    (void)bind_game_window(memory, kGame, {win(1)});
    // Same exe and process as the game but another class, so the state is starting instead of
    // absent: the process runs and its real window may still come.
    WindowFacts launcher = win(9);
    launcher.cls = "Splash";
    auto gone = bind_game_window(memory, kGame, {launcher});
    EXPECT_EQ(gone.state, GameWindowState::starting);
    EXPECT_EQ(gone.reason, "the game's process has 1 window(s), none of class FooWnd yet");
    EXPECT_EQ(logs->count("game finder: the bound window is gone"), 1u);
    // Looks for a part of the message.
    EXPECT_EQ(logs->containing("game finder: the bound window went, its process runs: 1 other top-level window(s) of "
                               "it: Splash ")
                  .size(),
              1u);
    // With no window of the process left either, the state falls from starting to absent.
    auto absent = bind_game_window(memory, kGame, {});
    EXPECT_EQ(absent.state, GameWindowState::absent);
    EXPECT_EQ(absent.reason, "no window of Foo with class FooWnd");

    auto back = bind_game_window(memory, kGame, {win(2)});
    EXPECT_EQ(back.state, GameWindowState::shown);
    auto bound = logs->find("halvern_core::game", "game finder: bound to the game's window (exe path and class match)");
    // One line for window 1 at the start and one for window 2 now; the launcher's window added
    // none.
    ASSERT_EQ(bound.size(), 2u);
    EXPECT_EQ(bound[1].field_text("how"), "the best of the matching windows");

    // Gone and new in the same pass: only the binding line.
    logs->clear();
    (void)bind_game_window(memory, kGame, {win(3)});
    EXPECT_EQ(logs->count("game finder: the bound window is gone"), 0u);
    EXPECT_EQ(logs->count("game finder: bound to the game's window (exe path and class match)"), 1u);
}

TEST(Binding, StateChangesAreLoggedOnce) {
    log::ScopedCapture logs;
    BindingMemory memory;
    set_window_state(memory, GameWindowState::absent, std::nullopt, "no game is bound");
    set_window_state(memory, GameWindowState::absent, std::nullopt, "no game is bound");
    auto lines = logs->find("halvern_core::game", "game window state changed: no game is bound");
    // The second call repeats state, window and reason, so it logs nothing.
    ASSERT_EQ(lines.size(), 1u);
    // A fresh memory has no earlier state, which is written as a dash, just like a missing window
    // handle.
    EXPECT_EQ(lines[0].field_text("from"), "-");
    EXPECT_EQ(lines[0].field_text("to"), "absent");
    EXPECT_EQ(lines[0].field_text("hwnd"), "-");
}

}  // namespace
}  // namespace halvern::core::game
