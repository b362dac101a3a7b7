// The process's input backend as start-up makes it, on a private X server:
// nothing is opened before its first use, and the first use opens the
// desktop's parts with the server's keyboard layouts, in which game text
// is typed.

#include "app/src/start/wiring/system_input.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/log/capture_sink.hpp"
#include "platform/testing/xvfb.hpp"

namespace halvern::app::startup {
namespace {

bool set_layouts(const std::string& display, const char* layouts) {
    pid_t pid = ::fork();
    if (pid == 0) {
        ::execlp("setxkbmap", "setxkbmap", "-display", display.c_str(), "-layout", layouts,
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(SystemInput, TheFirstUseOpensTheDesktopWithItsLayouts) {
    auto server = platform::Xvfb::start("800x600x24");
    if (!server) GTEST_SKIP() << "Xvfb is not available";
    ASSERT_TRUE(set_layouts(server->display(), "us,de,ru"));
    log::ScopedCapture logs;
    auto input = std::make_shared<SystemInput>(server->display());
    EXPECT_FALSE(input->opened());
    (void)input->input_reach_state();
    ASSERT_TRUE(input->opened());
    auto open = logs->find("halvern_input", "input: the desktop's injection is open");
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].field_text("layouts"), "3");
    EXPECT_TRUE(logs->containing("the keyboard layouts are not read").empty());
}

}  // namespace
}  // namespace halvern::app::startup
