#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/src/helper/game_helper/launcher.hpp"
#include "app/src/helper/game_helper/tests/rig.hpp"
#include "base/log/capture_sink.hpp"
#include "base/testing/eventually.hpp"
#include "core/state/config/settings.hpp"

extern char** environ;

namespace halvern::app::game_helper {
namespace {

using namespace testing;

std::optional<std::string> learned_in_file(const fs::path& path) {
    auto config = core::config::deserialize_config(platform::read_text(path));
    if (!config) return "unreadable: " + config.error().display();
    return config->game_launch_learned;
}

constexpr std::uint64_t kGameStart = 1'000'000;

platform::ProcessIdentity identity(std::string path, std::uint64_t started = kGameStart - 10, std::uint32_t session = 1,
                                   bool running = true) {
    return platform::ProcessIdentity{std::move(path), started, session, running};
}

struct LearnRig : Rig {
    LauncherWatch watch;
    LearnRig() {
        handle->config->settings.config.game_launch_exe.reset();
        processes->lists = {{{"explorer.exe", 10, 1}, {"Launcher.exe", 50, 10}, {"FOO.EXE", 100, 50}}};
        processes->identities[100] = identity("C:\\Games\\Foo\\Foo.exe", kGameStart);
    }
    [[nodiscard]] std::optional<std::string> learned() const { return handle->config->settings.config.game_launch_learned; }
};

TEST(LauncherLearning, ParentTestsInOrder) {
    struct Row {
        const char* name;
        std::expected<platform::ProcessIdentity, std::string> parent;
        const char* refusal;  // empty: learned
    } rows[] = {
        {"in the game's folder", identity("C:\\Games\\Foo\\Launcher.exe"), ""},
        {"a folder above", identity("C:/games/L.EXE"), ""},
        {"same tick as the game", identity("C:\\Games\\Foo\\Launcher.exe", kGameStart), ""},
        {"not read", std::unexpected(std::string("pid 50 not opened: gone")),
         "its parent not read (pid 50 not opened: gone): exited, or not readable"},
        {"exited", identity("C:\\Games\\Foo\\Launcher.exe", kGameStart - 10, 1, false),
         "its parent (C:\\Games\\Foo\\Launcher.exe) has exited"},
        {"reused id", identity("C:\\Games\\Foo\\Launcher.exe", kGameStart + 1),
         "its parent's id belongs to a process started after the game (C:\\Games\\Foo\\Launcher.exe): the parent has exited"},
        {"not an exe", identity("C:\\Games\\Foo\\launch.bat"), "its parent is not an .exe (C:\\Games\\Foo\\launch.bat)"},
        {"empty path", identity(""), "its parent is not an .exe ()"},
        {"the game's own", identity("c:/Games/Foo/FOO.exe"), "its parent is the game's own exe"},
        {"Halvern's", identity("C:\\Games\\Foo\\HalvernUpdate.exe"), "its parent is Halvern's own (C:\\Games\\Foo\\HalvernUpdate.exe)"},
        {"a client in any case", identity("C:\\Games\\Foo\\Steam.EXE"),
         "its parent is a game platform's client (C:\\Games\\Foo\\Steam.EXE): it starts games by their id, not by itself"},
        {"another client", identity("C:\\Games\\RiotClientServices.exe"),
         "its parent is a game platform's client (C:\\Games\\RiotClientServices.exe): it starts games by their id, not by "
         "itself"},
        {"a sibling folder", identity("C:\\Games\\Bar\\L.exe"),
         "its parent is outside the game's folder and those above it (C:\\Games\\Bar\\L.exe)"},
        {"the drive's root", identity("C:\\L.exe"), "its parent is outside the game's folder and those above it (C:\\L.exe)"},
        {"the shell", identity("C:\\Windows\\explorer.exe"),
         "its parent is outside the game's folder and those above it (C:\\Windows\\explorer.exe)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        log::ScopedCapture logs;
        LearnRig rig;
        rig.processes->identities[50] = row.parent;
        learn_launcher(*rig.handle, rig.watch);
        if (*row.refusal == '\0') {
            EXPECT_EQ(rig.learned(), row.parent->image_path);
            auto info = logs->find(kTarget, "game helper: the game's launcher learned from its parent process");
            ASSERT_EQ(info.size(), 1u);
            EXPECT_EQ(info[0].field_text("was"), "-");
            EXPECT_EQ(info[0].field_text("chosen"), "- (none)");
            EXPECT_EQ(info[0].field_text("game_pid"), "100");
            EXPECT_EQ(info[0].field_text("parent_pid"), "50");
        } else {
            EXPECT_FALSE(rig.learned());
            auto refused = logs->find(kTarget, std::string("game helper: the game's launcher not learned from its parent: ") + row.refusal);
            EXPECT_EQ(refused.size(), 1u);
        }
        EXPECT_EQ(rig.processes->identity_calls, 2) << "the game and its parent, once";
        learn_launcher(*rig.handle, rig.watch);
        EXPECT_EQ(rig.processes->identity_calls, 2) << "a judged game process is not judged again";
    }
}

TEST(LauncherLearning, OnlyTheGameAtItsPathInThisSessionIsLookedAt) {
    log::ScopedCapture logs;
    LearnRig rig;
    rig.processes->lists = {{{"foo.exe", 100, 50}, {"Foo.exe", 101, 51}, {"foo.exe", 102, 52}}};
    rig.processes->identities[100] = identity("C:\\Games\\Foo\\Foo.exe", kGameStart, 2);  // another session
    rig.processes->identities[101] = identity("D:\\Copy\\Foo.exe", kGameStart);           // another folder
    learn_launcher(*rig.handle, rig.watch);
    EXPECT_EQ(rig.processes->identity_calls, 3) << "no parent looked at";
    EXPECT_EQ(logs->containing("game helper: a process named like the game's is not it").size(), 2u);
    auto unread = logs->containing("game helper: a process named like the game's not read (pid 102 not opened");
    ASSERT_EQ(unread.size(), 1u);
    EXPECT_EQ(unread[0].field_text("pid"), "102");
}

TEST(LauncherLearning, SavingAgainTheOwnersChoiceAndFailures) {
    TempDir dir;
    LearnRig rig;
    auto path = dir.path() / "config.json";
    rig.handle->config->settings.path = path;
    rig.handle->config->settings.config.game_launch_exe = "C:\\Games\\Chosen.exe";
    rig.processes->identities[50] = identity("C:\\Games\\Foo\\Launcher.exe");
    log::ScopedCapture logs;
    learn_launcher(*rig.handle, rig.watch);
    auto info = logs->find(kTarget, "game helper: the game's launcher learned from its parent process; the owner's choice still goes first");
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].field_text("chosen"), "C:\\Games\\Chosen.exe");
    EXPECT_EQ(info[0].field_text("helper_on"), "true");
    EXPECT_EQ(rig.handle->config->settings.config.game_launch_exe, "C:\\Games\\Chosen.exe") << "the owner's choice is untouched";
    EXPECT_EQ(learned_in_file(path), "C:\\Games\\Foo\\Launcher.exe");

    // A new start of the game by the same launcher: nothing is written.
    fs::remove(path);
    rig.processes->lists = {{{"Launcher.exe", 50, 10}, {"FOO.EXE", 200, 50}}};
    rig.processes->identities[200] = identity("C:\\Games\\Foo\\Foo.exe", kGameStart);
    learn_launcher(*rig.handle, rig.watch);
    EXPECT_EQ(logs->find(kTarget, "game helper: the game started by its launcher again, as learned").size(), 1u);
    EXPECT_FALSE(fs::exists(path));

    // A folder in place of the file: the save fails, the settings keep it.
    fs::create_directories(path / "x");
    rig.processes->lists = {{{"Other.exe", 60, 10}, {"FOO.EXE", 300, 60}}};
    rig.processes->identities[300] = identity("C:\\Games\\Foo\\Foo.exe", kGameStart);
    rig.processes->identities[60] = identity("C:\\Games\\Other.exe");
    learn_launcher(*rig.handle, rig.watch);
    EXPECT_EQ(rig.handle->config->settings.config.game_launch_learned, "C:\\Games\\Other.exe");
    EXPECT_EQ(logs->containing("game helper: the learned launcher not saved to config.json: ").size(), 1u);
}

TEST(LauncherLearning, ListAndSessionErrorsAreLoggedOnce) {
    log::ScopedCapture logs;
    LearnRig rig;
    rig.processes->list_error = "process list: Input/output error";
    learn_launcher(*rig.handle, rig.watch);
    learn_launcher(*rig.handle, rig.watch);
    EXPECT_EQ(logs->containing("game helper: the process list not read (process list: Input/output error)").size(), 1u);
    rig.processes->list_error = "process snapshot: Permission denied";
    learn_launcher(*rig.handle, rig.watch);
    EXPECT_EQ(logs->containing("game helper: the process list not read (").size(), 2u);
    rig.processes->list_error.reset();
    rig.processes->identities[50] = identity("C:\\Games\\Foo\\Launcher.exe");
    learn_launcher(*rig.handle, rig.watch);
    EXPECT_EQ(logs->find(kTarget, "game helper: the process list is read again").size(), 1u);
    EXPECT_TRUE(rig.learned());

    rig.handle->config->settings.config.game.reset();
    learn_launcher(*rig.handle, rig.watch);
    learn_launcher(*rig.handle, rig.watch);
    EXPECT_EQ(logs->find(kTarget, "game helper: no game chosen; no launcher to learn").size(), 1u);

    LearnRig lost;
    lost.processes->session = std::unexpected(std::string("Permission denied"));
    learn_launcher(*lost.handle, lost.watch);
    learn_launcher(*lost.handle, lost.watch);
    EXPECT_EQ(logs->containing("game helper: this app's Windows session not read (Permission denied)").size(), 1u);
    EXPECT_EQ(lost.processes->session_calls, 1) << "read once a run";
    EXPECT_EQ(lost.processes->list_calls, 0);
}

// Real programs in a temporary tree: a launcher that starts the game.
class Spawned {
public:
    explicit Spawned(std::vector<std::string> args) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = 0;
    }
    ~Spawned() {
        if (pid_ > 0) {
            ::kill(-pid_, SIGKILL);
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    [[nodiscard]] pid_t pid() const { return pid_; }

private:
    pid_t pid_ = 0;
};

bool wait_for_child(std::uint32_t parent, const std::string& name) {
    return base::testing::eventually([&] {
        auto list = platform::list_processes();
        return list && std::ranges::any_of(*list, [&](const platform::ProcessEntry& e) {
                   return e.parent_pid == parent && e.name == name;
               });
    });
}

TEST(LauncherLearning, RealLauncherIsLearnedIntoConfigJsonAndAGameStartedByHandIsNot) {
    TempDir dir;
    auto folder = dir.path() / "Games" / "Foo";
    fs::create_directories(folder / "bin");
    fs::copy_file("/bin/sh", folder / "launcher.exe");
    fs::copy_file("/bin/sleep", folder / "bin" / "game.exe");
    auto game = (folder / "bin" / "game.exe").string();

    Rig rig;
    rig.handle->processes = platform::linux_process_table();
    auto& settings = rig.handle->config->settings;
    settings.config.game = capture::GameBinding{game, "GameWindow", "Game"};
    settings.config.game_launch_exe.reset();
    settings.path = dir.path() / "config.json";
    LauncherWatch watch;
    log::ScopedCapture logs;

    {
        Spawned launcher({(folder / "launcher.exe").string(), "-c", game + " 30; :"});
        ASSERT_GT(launcher.pid(), 0);
        ASSERT_TRUE(wait_for_child(static_cast<std::uint32_t>(launcher.pid()), "game.exe"));
        learn_launcher(*rig.handle, watch);
        EXPECT_EQ(settings.config.game_launch_learned, (folder / "launcher.exe").string());
        EXPECT_EQ(learned_in_file(*settings.path), (folder / "launcher.exe").string());
    }

    settings.config.game_launch_learned.reset();
    Spawned by_hand({game, "30"});
    ASSERT_TRUE(wait_for_child(static_cast<std::uint32_t>(::getpid()), "game.exe"));
    learn_launcher(*rig.handle, watch);
    EXPECT_FALSE(settings.config.game_launch_learned);
    EXPECT_EQ(logs->containing("game helper: the game's launcher not learned from its parent: its parent is not an .exe (").size(),
              1u);
}

}  // namespace
}  // namespace halvern::app::game_helper
