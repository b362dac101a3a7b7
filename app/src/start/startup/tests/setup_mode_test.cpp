#include <gtest/gtest.h>

#include "app/src/start/startup/sequence.hpp"

namespace halvern::app::startup {
namespace {

TEST(SetUpMode, ParsesTheTwoCommandsWithTheirChecksInOrder) {
    using W = std::vector<std::string>;
    EXPECT_TRUE(parse_setup_command(W{"remove", "S-1-5-21-1004"}));
    auto install = parse_setup_command(W{"install", "S-1-5-21-1004", "C:\\Games\\launch.exe", "C:\\Games\\game.exe",
                                         "UnityWndClass", "ru"});
    ASSERT_TRUE(install);
    EXPECT_EQ(std::get<game_helper::Install>(*install).language, game_helper::TaskLanguage::Ru);
    const W bad[] = {
        {},
        {"remove"},
        {"remove", "S-1-5-21-"},
        {"remove", "S-1-5-21-7", "more"},
        {"Remove", "S-1-5-21-7"},
        {"install", "S-1-5-21-7", "C:\\g\\launch.exe", "C:\\g\\game.exe", "Cls"},
        {"install", "S-1-5-21-7", "relative\\launch.exe", "C:\\g\\game.exe", "Cls", "en"},
        {"install", "S-1-5-21-7", "C:\\g\\launch.exe", "C:\\g\\game.exe", "Cls", "EN"},
        {"remove", std::string("S-1-5-\xff")},
    };
    for (const auto& words : bad) EXPECT_FALSE(parse_setup_command(words)) << testing::PrintToString(words);
}

TEST(SetUpMode, TheDllRestrictionComesFirstAndItsFailureIsTen) {
    platform::SimProcessSetup failing;
    failing.dll_error = "access denied";
    EXPECT_EQ(run_setup_mode({}, failing), 10);
    EXPECT_EQ(run_setup_mode({"remove", "S-1-5-21-7"}, failing), 10);
    platform::SimProcessSetup fine;
    EXPECT_EQ(run_setup_mode({}, fine), 2);
    EXPECT_EQ(run_setup_mode({"remove", "S-1-5-21-7"}, fine), 0);
}

}  // namespace
}  // namespace halvern::app::startup
