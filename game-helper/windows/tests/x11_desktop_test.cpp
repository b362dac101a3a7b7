// The desktop over a private X server with openbox, against the test game
// program run as game.exe, spoof.exe and overlay.exe.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <cstdlib>
#include <functional>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "game-helper/windows/desktop_windows.hpp"
#include "platform/helper_desktop.hpp"
#include "platform/testing/temp_dir.hpp"
#include "platform/testing/xvfb.hpp"

namespace halvern::game_helper::windows {
namespace {

namespace fs = std::filesystem;

// Far more than a loaded machine needs; it only bounds a failing test.
constexpr auto kWait = std::chrono::seconds(20);

bool eventually(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

pid_t start_openbox(const fs::path& dir) {
    auto rc = dir / "rc.xml";
    std::ofstream(rc) << R"(<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <focus><focusNew>yes</focusNew><followMouse>no</followMouse></focus>
  <keyboard></keyboard><mouse></mouse>
</openbox_config>
)";
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execl("/usr/bin/openbox", "openbox", "--config-file", rc.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

class X11Desktop : public ::testing::Test {
protected:
    void SetUp() override {
        if (access("/usr/bin/openbox", X_OK) != 0) GTEST_SKIP() << "openbox is not installed";
        server_ = platform::Xvfb::start("1280x800x24");
        if (!server_) GTEST_SKIP() << "Xvfb is not available";
        setenv("DISPLAY", server_->display().c_str(), 1);
        scratch_.emplace("helper-x11");
        dir_ = scratch_->path();
        for (const char* name : {"game.exe", "spoof.exe", "overlay.exe"}) {
            fs::copy_file(HALVERN_TEST_GAME_WINDOW, dir_ / name, fs::copy_options::overwrite_existing);
        }
        openbox_ = start_openbox(dir_);
        auto d = platform::open_x11_helper_desktop(server_->display());
        ASSERT_TRUE(d) << d.error().message();
        desktop_ = std::move(*d);
        // The windows of the test are managed ones: openbox runs first.
        ASSERT_TRUE(eventually([] { return std::system("xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id'") == 0; }));
    }
    void TearDown() override {
        desktop_.reset();
        if (openbox_ > 0) {
            kill(openbox_, SIGTERM);
            waitpid(openbox_, nullptr, 0);
        }
        scratch_.reset();
    }
    platform::WatchedProcess start(const char* name) {
        auto p = desktop_->spawn((dir_ / name).string(), dir_.string());
        EXPECT_TRUE(p) << (p ? "" : p.error().text);
        return p ? std::move(*p) : platform::WatchedProcess();
    }
    std::optional<WindowHandle> window_of(std::uint32_t pid) {
        std::optional<WindowHandle> found;
        eventually([&] {
            desktop_->begin_look();  // a look reads the stacking afresh
            for (auto w : desktop_->top_level_windows()) {
                if (desktop_->window_owner(w).pid == pid && desktop_->visible(w)) found = w;
            }
            return found.has_value();
        });
        return found;
    }
    void command(const char* name, const char* text) { std::ofstream(dir_ / name) << text; }

    std::unique_ptr<platform::Xvfb> server_;
    std::optional<platform::TempDir> scratch_;
    fs::path dir_;
    pid_t openbox_ = -1;
    std::unique_ptr<platform::HelperDesktop> desktop_;
};

TEST_F(X11Desktop, OwnersFrontStackingClosingAndEnding) {
    auto game = start("game.exe");
    auto gw = window_of(game.pid());
    ASSERT_TRUE(gw);
    EXPECT_EQ(desktop_->window_class(*gw), "HalvernTestGame");

    // A window that claims the game's pid is still its own program's.
    std::ofstream(dir_ / "spoof.fakepid") << game.pid();
    auto spoof = start("spoof.exe");
    auto sw = window_of(spoof.pid());
    ASSERT_TRUE(sw);
    EXPECT_NE(*sw, *gw);
    Record record;
    record.launch_exe = record.window_exe = (dir_ / "game.exe").string();
    record.window_class = "HalvernTestGame";
    auto search = find_game_window(*desktop_, record, {game.pid()}, 0);
    EXPECT_EQ(search.found, *gw);

    ASSERT_TRUE(eventually([&] { return desktop_->foreground_window() == sw; }));
    EXPECT_TRUE(desktop_->set_foreground(*gw));
    EXPECT_TRUE(eventually([&] { return desktop_->foreground_window() == gw; }));

    auto overlay = start("overlay.exe");
    auto ow = window_of(overlay.pid());
    ASSERT_TRUE(ow);
    EXPECT_TRUE(desktop_->topmost(*ow));
    ASSERT_TRUE(desktop_->set_window_pos(*gw, {platform::InsertAfter::topmost, 0}));
    EXPECT_TRUE(eventually([&] { return desktop_->topmost(*gw); }));
    ASSERT_TRUE(desktop_->set_window_pos(*gw, {platform::InsertAfter::notopmost, 0}));
    EXPECT_TRUE(eventually([&] { return !desktop_->topmost(*gw); }));

    // WM_DELETE_WINDOW ends the game; the overlay is ended by its pidfd.
    ASSERT_TRUE(desktop_->post_close(*gw));
    EXPECT_TRUE(eventually([&] {
        auto end = platform::child_exit(game);
        return end && *end && (*end)->code == 0;
    }));
    auto opened = desktop_->open_to_end(overlay.pid());
    ASSERT_TRUE(opened);
    EXPECT_FALSE((*opened)->wait_ended(std::chrono::milliseconds(0)));
    ASSERT_TRUE((*opened)->terminate(1));
    EXPECT_TRUE((*opened)->wait_ended(std::chrono::milliseconds(5000)));
}

// A hung window is no game window in view any more, yet still one of the
// process's windows that the closing sends WM_CLOSE to.
TEST_F(X11Desktop, AWindowThatStopsAnsweringPingsIsHungAndNoGameWindow) {
    auto game = start("game.exe");
    auto gw = window_of(game.pid());
    ASSERT_TRUE(gw);
    Record record;
    record.launch_exe = record.window_exe = (dir_ / "game.exe").string();
    record.window_class = "HalvernTestGame";
    desktop_->begin_look();
    EXPECT_EQ(find_game_window(*desktop_, record, {game.pid()}, 0).found, *gw);
    command("game.cmd", "hang");
    EXPECT_TRUE(eventually([&] {
        desktop_->begin_look();
        return desktop_->hung(*gw);
    }));
    auto search = find_game_window(*desktop_, record, {game.pid()}, 0);
    EXPECT_FALSE(search.found);
    EXPECT_TRUE(search.others.empty());
    auto listed = collect_visible_windows(*desktop_, {game.pid()});
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].hwnd, *gw);
    EXPECT_TRUE(desktop_->post_close(*gw));
    auto opened = desktop_->open_to_end(game.pid());
    ASSERT_TRUE(opened);
    ASSERT_TRUE((*opened)->terminate(1));
    EXPECT_TRUE((*opened)->wait_ended(std::chrono::milliseconds(5000)));
}

}  // namespace
}  // namespace halvern::game_helper::windows
