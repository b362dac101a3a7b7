/*
 * Exercises the window and process functions against a simulated desktop whose windows, processes,
 * clock and system answers are plain data. Each test builds its own Desk, or several, and then
 * changes single facts to reach one outcome at a time. Some tests keep earlier changes in place,
 * so the order of their steps decides which check answers. The two buffer decoders are also called
 * directly with shortened or altered bytes.
 */
#include <cstring>

#include <gtest/gtest.h>

#include "game-helper/windows/desktop_windows.hpp"
#include "game-helper/windows/processes.hpp"
#include "game-helper/windows/texts.hpp"

namespace halvern::game_helper::windows {
namespace {

using platform::SimDesktopThread;
using platform::SimDesktopWindow;

// The one number fills both fields of the owner, so every window made for a pid also shares the
// second field.
SimDesktopWindow win(platform::WindowId id, std::uint32_t pid, const char* cls, bool visible = true) {
    SimDesktopWindow w;
    w.id = id;
    w.owner = {pid, pid};
    w.cls = cls;
    w.visible = visible;
    return w;
}

// Pid 10 is the game, 20 the app's own program and 30 a stranger; no window is in front at first.
// Slashes, letter case and the spaces around the class differ from the record on purpose, so each
// match also exercises the tolerant comparisons. Tests address windows by index: 0 is 0x100 and 1
// is 0x200.
struct Desk {
    platform::SimHelperDesktop d;
    Record record;
    Desk() {
        record.launch_exe = "C:/Games/Foo/Launcher.EXE";
        record.window_exe = "c:\\games\\foo\\foo.exe";
        record.window_class = "FooWindow";
        d.processes[10].image = "C:\\Games\\Foo\\foo.exe";
        d.processes[10].started = 111;
        d.processes[20].image = "C:\\Tools\\halvern_app.exe";
        d.processes[30].image = "C:\\Other\\notes.exe";
        d.windows.push_back(win(0x100, 10, " foowindow "));
        d.windows.push_back(win(0x200, 30, "Notes"));
    }
};

TEST(GameWindowCheck, AnswersWhyTheWindowIsNotTheGamesAnyMore) {
    struct Row {
        const char* name;
        void (*change)(Desk&);
        const char* error;  // none: the handle
    };
    // Each row changes one fact only. The last three share one error text, so it is the single
    // change that shows which check refused the window.
    const Row rows[] = {
        {"unchanged, slashes and case in the record", [](Desk&) {}, nullptr},
        {"closed", [](Desk& k) { k.d.windows.erase(k.d.windows.begin()); }, "the game's window closed before the try"},
        {"handle reused by another process", [](Desk& k) { k.d.windows[0].owner.pid = 30; },
         "the window is another process's now (pid 30, the game's 10)"},
        {"another session", [](Desk& k) { k.d.processes[10].session = 2; }, "the window is not the game's any more"},
        {"another exe", [](Desk& k) { k.d.processes[10].image = "C:\\Games\\Foo\\bar.exe"; },
         "the window is not the game's any more"},
        {"another class", [](Desk& k) { k.d.windows[0].cls = "Splash"; }, "the window is not the game's any more"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Built anew for each row, because a change such as the erased window would otherwise
        // carry over.
        Desk k;
        row.change(k);
        auto got = check_game_window(k.d, 1, k.record, GameWindow{0x100, 10, false});
        if (row.error) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), row.error);
        } else {
            EXPECT_EQ(got.value(), 0x100u);
        }
    }
}

TEST(GameWindowSearch, TheFrontWindowWinsAmongTwoOfTheGamesClass) {
    Desk k;
    // Placed second, so 0x100 is still enumerated first and 0x300 can win only by being in front.
    k.d.windows.insert(k.d.windows.begin() + 1, win(0x300, 10, "FooWindow"));
    k.d.windows.push_back(win(0x400, 10, "Tooltip"));
    k.d.windows.push_back(win(0x500, 10, "FooWindow", false));
    EXPECT_EQ(find_game_window(k.d, k.record, {10}, 0x300).found, 0x300u);
    auto first = find_game_window(k.d, k.record, {10}, 0x200);
    EXPECT_EQ(first.found, 0x100u);
    // Only 0x400 is left: 0x300 has the game's class, 0x500 is invisible and 0x200 belongs to pid
    // 30.
    ASSERT_EQ(first.others.size(), 1u);
    EXPECT_EQ(first.others[0].hwnd, 0x400u);
    // Class plays no part here, so 0x100, 0x300 and 0x400 count; 0x500 is left out as invisible.
    EXPECT_EQ(collect_visible_windows(k.d, {10}).size(), 3u);
}

TEST(FrontClassification, TellsEachKindOfFront) {
    Desk k;
    EXPECT_TRUE(std::holds_alternative<FrontNone>(classify_front(k.d, {10})));
    k.d.front = 0x100;
    EXPECT_TRUE(std::holds_alternative<FrontGame>(classify_front(k.d, {10})));
    k.d.windows.push_back(win(0x600, 20, "App"));
    k.d.front = 0x600;
    auto own = classify_front(k.d, {10});
    ASSERT_TRUE(std::holds_alternative<FrontOwnApp>(own));
    EXPECT_EQ(std::get<FrontOwnApp>(own).exe_name, "halvern_app.exe");
    k.d.front = 0x200;
    EXPECT_TRUE(std::holds_alternative<FrontOther>(classify_front(k.d, {10})));
    // Index 1 is still 0x200, since 0x600 was added at the end.
    k.d.windows[1].menu = true;
    EXPECT_TRUE(std::holds_alternative<FrontMenuOpen>(classify_front(k.d, {10})));
    // The menu flag stays set, so this also shows that an unreadable path is answered before the
    // menu is looked at.
    k.d.processes[30].open_error = platform::SystemError{5, "Access is denied."};
    auto unreadable = classify_front(k.d, {10});
    ASSERT_TRUE(std::holds_alternative<FrontUnreadable>(unreadable));
    EXPECT_EQ(std::get<FrontUnreadable>(unreadable).error, "Access is denied. (0x80070005)");
}

TEST(OwnAppExe, NeedsThePrefixAndThisSystemsSuffix) {
    // The suffix is passed in, so names with and without ".exe" can be tested on one system.
    EXPECT_TRUE(is_own_app_exe(" C:\\x\\HALVERN_app.EXE ", ".exe"));
    EXPECT_TRUE(is_own_app_exe("/opt/halvern/halvern-game-helper", ""));
    EXPECT_FALSE(is_own_app_exe("C:\\x\\halvern_app", ".exe"));
    EXPECT_FALSE(is_own_app_exe("halvern", ".exe"));
    EXPECT_FALSE(is_own_app_exe("/usr/bin/nothalvern", ""));
}

TEST(SuspendedThreads, CountsWalksAndBounds) {
    Desk k;
    // Each pair is a thread's state and wait reason, in that order. Both threads of pid 10 count,
    // but only the first of pid 30's three.
    k.d.processes[10].threads = {{5, 5}, {5, 12}};
    k.d.processes[30].threads = {{5, 5}, {2, 0}, {5, 4}};
    EXPECT_EQ(count_suspended_threads(k.d, 10).value(), (SuspendedThreads{2, 2}));
    EXPECT_EQ(count_suspended_threads(k.d, 30).value(), (SuspendedThreads{1, 3}));
    EXPECT_EQ(count_suspended_threads(k.d, 99).error(), "pid 99 is not in the process list (it ended)");

    std::vector<std::byte> list;
    platform::append_process_entry(list, 7, {{5, 5}, {5, 5}});
    // One byte short is enough to lose the second thread, though the header and its count are
    // still readable.
    EXPECT_EQ(walk_process_list(list, list.size() - 1, 7).error(), "the thread list ends inside an entry");
    // One byte less than the 256-byte header, so the walk stops before reading any field.
    EXPECT_EQ(walk_process_list(list, 255, 7).error(), "the process list ends inside an entry");
    std::uint32_t huge = 0xFFFFFF00u;
    std::memcpy(list.data(), &huge, 4);
    // The entry holds pid 7, so asking for 8 makes the walk follow the overwritten offset far past
    // the end. Asking for 7 would return before that offset is used.
    EXPECT_EQ(walk_process_list(list, list.size(), 8).error(), "the process list ends inside an entry");
}

TEST(SuspendedThreads, TheBufferGrowsFourCallsAtMost) {
    constexpr auto kMismatch = static_cast<std::int32_t>(platform::kStatusInfoLengthMismatch);
    Desk growing;
    // Four mismatches use up the call limit. The sizes asked for stay well below the largest
    // allowed, so it is the count that ends the loop.
    growing.d.list_answers.assign(4, {kMismatch, 2'000'000});
    EXPECT_EQ(count_suspended_threads(growing.d, 10).error(), "the process list kept growing");
    EXPECT_EQ(growing.d.list_calls, 4u);
    Desk huge;
    // One byte above the largest accepted length. The text adds the headroom: 67,043,329 + 65,536
    // = 67,108,865.
    huge.d.list_answers = {{kMismatch, 67'043'329}};
    EXPECT_EQ(count_suspended_threads(huge.d, 10).error(), "the process list needs 67108865 bytes");
    Desk failing;
    // Any other negative status ends at once, without a retry with a larger buffer.
    failing.d.list_answers = {{static_cast<std::int32_t>(0xC0000022u), 0}};
    EXPECT_EQ(count_suspended_threads(failing.d, 10).error(), "NtQuerySystemInformation: 0xc0000022");
}

TEST(Integrity, NamesAndLabelChecks) {
    EXPECT_EQ(integrity_level_text(0x2100), "medium plus (0x2100)");
    EXPECT_EQ(integrity_level_text(0x1234), "other (0x1234)");
    Desk k;
    k.d.processes[10].integrity_rid = 0x3000u;
    EXPECT_EQ(token_integrity_rid(k.d, 10).value(), 0x3000u);
    // Without a pid the helper's own token is read, so the value set for pid 10 must not appear.
    EXPECT_EQ(token_integrity_rid(k.d, std::nullopt).value(), 0x2000u);

    alignas(8) std::array<std::byte, platform::kIntegrityBufferSize> buffer{};
    auto written = platform::write_integrity_label(buffer, 0x1000);
    // 12 is below the 16 bytes of the label, so it is refused before the SID's address is read.
    EXPECT_EQ(read_integrity_label(buffer, 12).error(),
              "its integrity level came as 12 bytes (a label takes 16, the buffer 128)");
    // The SID starts at offset 16, so 20 written bytes leave 4 of the 8 its fixed part needs. Only
    // the first 60 characters are compared, because addresses that vary from run to run follow.
    EXPECT_EQ(read_integrity_label(buffer, 20).error().substr(0, 60),
              "its integrity label's SID is not inside what Windows wrote (");
    buffer[17] = std::byte{0};
    EXPECT_EQ(read_integrity_label(buffer, written).error(), "its integrity label has no sub-authority");
    // Byte 16 is the revision and byte 17, still zero, the count. The revision is tested first, so
    // the answer changes although the count is still wrong.
    buffer[16] = std::byte{2};
    EXPECT_EQ(read_integrity_label(buffer, written).error(), "its integrity label's SID is not valid");
}

TEST(Identity, ConfirmsTheGamesProcessInThisSession) {
    Desk k;
    EXPECT_EQ(identify_process(k.d, 1, k.record, 10).value(), (ProcessIdentity{"C:\\Games\\Foo\\foo.exe", 111, 10}));
    EXPECT_EQ(identify_process(k.d, 1, k.record, 30).error(), "not the game's exe any more (C:\\Other\\notes.exe)");
    k.d.processes[10].session = 3;
    EXPECT_EQ(identify_process(k.d, 1, k.record, 10).error(), "in another Windows session (3)");
    // The session is still 3, yet the failed opening is reported: facts that could not be read are
    // never compared.
    k.d.processes[10].open_error = platform::SystemError{5, "Access is denied."};
    EXPECT_EQ(identify_process(k.d, 1, k.record, 10).error(), "not opened (Access is denied. (0x80070005))");
}

TEST(FocusWaits, PollUntilTheDeadline) {
    Desk k;
    auto start = k.d.now();
    auto refused = set_foreground_and_wait(k.d, 0x100, 10);
    EXPECT_TRUE(refused.call_ok);
    EXPECT_TRUE(refused.in_front);
    // Pid 10 is in front after the first try, so a stranger's window has to take its place, or the
    // refused call would still find the game there at once.
    k.d.front = 0x200;
    k.d.foreground_refused = true;
    start = k.d.now();
    auto no = set_foreground_and_wait(k.d, 0x100, 10);
    EXPECT_FALSE(no.call_ok);
    EXPECT_FALSE(no.in_front);
    // Six pauses of 25 ms add up to exactly 150 because only the simulated clock is measured.
    EXPECT_EQ(k.d.now() - start, std::chrono::milliseconds(150));
    EXPECT_TRUE(std::holds_alternative<UiaNotTried>(uia_focus_and_wait(k.d, 0x100, 10)));
    // The expected window is the one in front, so only the signal can cause this error. The next
    // call reverses that: the signal is set and the window differs.
    auto off = check_front_unchanged(k.d, 0x200, [] { return std::optional<std::string>("absent (x)"); });
    EXPECT_EQ(off.error(), "the app's signal went off: absent (x)");
    auto moved = check_front_unchanged(k.d, 0x100, [] { return std::optional<std::string>(); });
    EXPECT_EQ(moved.error(), "another window has the front now (0x200, was 0x100)");
}

}  // namespace
}  // namespace halvern::game_helper::windows
