#include "capture/game/finder.hpp"

#include <gtest/gtest.h>

#include "capture/game/texts.hpp"
#include "platform/testing/sim_window.hpp"

namespace halvern::capture {
namespace {

using platform::testing::sim_window;

constexpr std::uint32_t kOwnPid = 500;

class Finder : public ::testing::Test {
protected:
    Finder() {
        sim_.names = {{10, "ÄPFEL.EXE"}, {11, "äpfel.exe"}, {12, "other.exe"}, {kOwnPid, "äpfel.exe"}};
        sim_.paths = {{10, std::string("C:\\Games\\Äpfel\\ÄPFEL.EXE")}, {12, std::string("C:\\other.exe")},
                      {kOwnPid, std::string("C:\\Halvern\\äpfel.exe")}};  // 11 unreadable
        sim_.windows = {sim_window(1, 10, "AppleWnd", "Äpfel"),      sim_window(2, 11, "AppleWnd", "Äpfel 2"),
                        sim_window(3, 12, " applewnd ", "Other"),     sim_window(4, 12, "Unrelated", ""),
                        sim_window(5, kOwnPid, "AppleWnd", "Halvern"), sim_window(6, 0, "AppleWnd", "")};
        sim_.windows[1].cloaked = true;
        sim_.windows[2].bounds.reset();
    }
    platform::SimWindowSystem sim_;
    SystemWindowFinder finder_{sim_, kOwnPid};
};

TEST_F(Finder, ReturnsEveryCandidateWithItsExePathState) {
    GameBinding game{" C:/Games/Äpfel/äpfel.exe ", "AppleWnd", ""};
    auto found = finder_.find_game_window(game);
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), 3u);  // not the agent's own, not one without a pid, not an unrelated class
    EXPECT_EQ((*found)[0].hwnd, 1u);
    EXPECT_EQ(std::get<ExeRead>((*found)[0].exe_path).path, "C:\\Games\\Äpfel\\ÄPFEL.EXE");
    EXPECT_EQ((*found)[0].area, 800 * 600);
    EXPECT_EQ((*found)[1].hwnd, 2u);
    EXPECT_TRUE(std::holds_alternative<ExeUnreadable>((*found)[1].exe_path));
    EXPECT_TRUE((*found)[1].cloaked);
    EXPECT_EQ((*found)[2].hwnd, 3u);
    EXPECT_TRUE(std::holds_alternative<ExeNotLookedUp>((*found)[2].exe_path));
    EXPECT_EQ((*found)[2].area, 0);

    // Paths are read once while the process stays named like the game.
    ASSERT_TRUE(finder_.find_game_window(game));
    EXPECT_EQ(sim_.path_reads[10], 1);
    EXPECT_EQ(sim_.path_reads[11], 1);
    EXPECT_EQ(sim_.path_reads[12], 0);
    EXPECT_EQ(sim_.path_reads[kOwnPid], 0);
    // A process that leaves the set is read again when it comes back.
    sim_.names.erase(11);
    ASSERT_TRUE(finder_.find_game_window(game));
    sim_.names[11] = "äpfel.exe";
    ASSERT_TRUE(finder_.find_game_window(game));
    EXPECT_EQ(sim_.path_reads[11], 2);
}

TEST_F(Finder, AnExePathEndingInABackslashMatchesOnlyByClass) {
    auto found = finder_.find_game_window(GameBinding{"C:\\Games\\", "AppleWnd", ""});
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), 3u);
    for (const auto& f : *found) EXPECT_TRUE(std::holds_alternative<ExeNotLookedUp>(f.exe_path)) << f.hwnd;
}

TEST_F(Finder, TheSnapshotsOrTheWindowListsFailureIsTheResult) {
    sim_.snapshot_failure = base::Error("opendir(/proc): Permission denied");
    auto found = finder_.find_game_window(GameBinding{"a.exe", "A", ""});
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().display(), "opendir(/proc): Permission denied");
    sim_.snapshot_failure.reset();
    sim_.list_failure = base::Error("XQueryTree failed");
    EXPECT_EQ(finder_.find_game_window(GameBinding{"a.exe", "A", ""}).error().display(), "XQueryTree failed");
}

TEST(WindowTexts, ComparedTrimmedAndLowerCasedInFullUnicode) {
    EXPECT_TRUE(same_text_ignoring_case("  ÄPFEL ", "äpfel"));
    EXPECT_TRUE(same_text_ignoring_case("ΣΊΣΥΦΟΣ", "σίσυφος"));
    EXPECT_FALSE(same_text_ignoring_case("Apfel", "Äpfel"));
    EXPECT_EQ(normal_exe_path(" C:/Games/Äpfel.EXE "), "c:\\games\\äpfel.exe");
    EXPECT_EQ(exe_file_name(" C:/Games\\foo.exe "), "foo.exe");
    EXPECT_EQ(exe_file_name("plain"), "plain");
}

}  // namespace
}  // namespace halvern::capture
